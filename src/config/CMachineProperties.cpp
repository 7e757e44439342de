#include "config/CMachineProperties.h"

#include <cstdint>
#include <mutex>

#include "blob/MachineRegistries.h"
#include "core/HexText.h"
#include "platform/MachineIdentity.h"
#include "platform/SystemRegistry.h"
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
    uint8_t bytes[16];
    CThreadSafeAutoSeededRandomPoolSingleton::GetInstance().GenerateBlock(bytes, sizeof bytes);
    return common::HexEncode(bytes, sizeof bytes, true);
}

// Where the system has a registry of its own (Windows), the three properties
// are its values: the product id and the machine GUID of the local machine,
// and the user's "io" value, made once from the boot file's time.
constexpr const char* cProductIdKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* cProductIdValue = "ProductID";
constexpr const char* cMachineGuidKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr const char* cMachineGuidValue = "machineguid";
constexpr const char* cBootFile = "c:\\io.sys";

std::string SystemRegistryText(platform::ERegistryRoot root, const char* key, const char* name) {
    return platform::ReadRegistryString(root, key, name).value_or(std::string());
}

std::string SystemRegistryUserValue() {
    std::lock_guard<std::mutex> lock(StoreLock());
    const auto root = platform::ERegistryRoot::eCurrentUser;
    if (auto value = platform::ReadRegistryString(root, cUserSettingsKey, cUserSettingsValue)) return *value;
    const auto time = platform::FileModificationTime(cBootFile);
    std::string value = time ? std::to_string(*time) : std::string();
    // A store that cannot be written still gives the same text each time.
    platform::WriteRegistryString(root, cUserSettingsKey, cUserSettingsValue, value);
    return value;
}

}  // namespace

CMachineProperties::CMachineProperties(CTextSource readMachineId)
    : m_ReadMachineId(readMachineId ? std::move(readMachineId) : CTextSource(platform::ReadMachineId)),
      m_bSystemDefault(!readMachineId) {}

std::string CMachineProperties::MachineId() {
    if (m_bSystemDefault && platform::HasSystemRegistry())
        return SystemRegistryText(platform::ERegistryRoot::eLocalMachine, cProductIdKey, cProductIdValue);
    return m_ReadMachineId();
}

std::string CMachineProperties::InstallationId() {
    if (platform::HasSystemRegistry())
        return SystemRegistryText(platform::ERegistryRoot::eLocalMachine, cMachineGuidKey, cMachineGuidValue);
    return ReadOrCreate(GetLocalMachineRegistry(), cInstallationIdKey, cInstallationIdValue, NewInstallationId);
}

std::string CMachineProperties::UserValue() {
    if (platform::HasSystemRegistry()) return SystemRegistryUserValue();
    return ReadOrCreate(GetCurrentUserRegistry(), cUserSettingsKey, cUserSettingsValue, [] { return std::string(); });
}

}  // namespace common
