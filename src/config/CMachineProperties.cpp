#include "config/CMachineProperties.h"

#include <cstdint>
#include <mutex>

#include "blob/MachineRegistries.h"
#include "platform/MachineIdentity.h"
#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"

namespace common {

namespace {

std::mutex& StoreLock() {
    static std::mutex s_Lock;
    return s_Lock;
}

// The string value name of key in pStore; when absent it is made from
// makeValue if the store may be written, else taken as empty. The key's handle
// is held from the check to the write, so two processes agree on one value.
std::string ReadOrCreate(const std::shared_ptr<CBlobRegistry>& pStore, const char* key, const char* name,
                         const std::function<std::string()>& makeValue) {
    if (!pStore) return {};
    std::lock_guard<std::mutex> lock(StoreLock());
    if (pStore->IsReadOnly()) return pStore->ValueExists(key, name) ? pStore->GetStringValue(key, name) : "";
    KeyPtr pKey = pStore->CreateKey(key);
    if (!pKey->ValueExists(name)) pKey->SetStringValue(name, makeValue());
    return pKey->GetStringValue(name);
}

std::string NewInstallationId() {
    static const char cDigits[] = "0123456789ABCDEF";
    uint8_t bytes[16];
    CThreadSafeAutoSeededRandomPoolSingleton::GetInstance().GenerateBlock(bytes, sizeof bytes);
    std::string id;
    for (uint8_t b : bytes) {
        id += cDigits[b >> 4];
        id += cDigits[b & 0x0F];
    }
    return id;
}

}  // namespace

CMachineProperties::CMachineProperties(CTextSource readMachineId)
    : m_ReadMachineId(readMachineId ? std::move(readMachineId) : CTextSource(platform::ReadMachineId)) {}

std::string CMachineProperties::MachineId() { return m_ReadMachineId(); }

std::string CMachineProperties::InstallationId() {
    return ReadOrCreate(GetLocalMachineRegistry(), cInstallationIdKey, cInstallationIdValue, NewInstallationId);
}

std::string CMachineProperties::UserValue() {
    return ReadOrCreate(GetCurrentUserRegistry(), cUserSettingsKey, cUserSettingsValue, [] { return std::string(); });
}

}  // namespace common
