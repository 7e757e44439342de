/*
 * Hands out the two shared registry stores, opening each one lazily on first request and caching
 * it in a function-local singleton guarded by one mutex. A request resolves the path from the
 * environment or a default. OpenStore then chooses read-write, read-only, creating the file, or
 * giving up, and uses the store kind's modes for anything it creates. Only a non-null store is
 * cached, so a later call tries the open again.
 */
#include "blob/MachineRegistries.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/MachineIdentity.h"
#include "platform/ModulePath.h"

namespace common {

namespace {

// Both stores wait as long as the client registry for another process.
constexpr uint32_t cuOpenTimeoutMs = 1000;

// Permission modes applied only when the store is created here: uDirectoryMode to the directories
// made and uFileMode to the new file.
struct CStoreKind {
    uint32_t uDirectoryMode;
    uint32_t uFileMode;
};
constexpr CStoreKind cMachineStore{0755, 0644};
constexpr CStoreKind cUserStore{0700, 0600};

struct CStores {
    std::mutex mutex;
    std::shared_ptr<CBlobRegistry> pMachine;
    std::shared_ptr<CBlobRegistry> pUser;
};

CStores& Stores() {
    static CStores s_Stores;
    return s_Stores;
}

std::string FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Opens the store at path as far as this process may use it (see header).
std::shared_ptr<CBlobRegistry> OpenStore(const std::string& path, const CStoreKind& kind) {
    // An empty path comes from CurrentUserRegistryPath when no per-user directory is known, and
    // there is nothing to open then.
    if (path.empty()) return nullptr;
    if (platform::FileExists(path)) {
        if (platform::ReadWriteAccessError(path) == 0) return std::make_shared<CBlobRegistry>(path, false, cuOpenTimeoutMs);
        if (platform::ReadAccessError(path) == 0)
            return std::make_shared<CBlobRegistry>(path, true, cuOpenTimeoutMs, true);
        return nullptr;
    }
    std::string directory = platform::DirectoryOf(path);
    if (!platform::CreateDirectories(directory, kind.uDirectoryMode) || !platform::CanCreateFilesIn(directory))
        return nullptr;
    auto pRegistry = std::make_shared<CBlobRegistry>(path, false, cuOpenTimeoutMs);
    pRegistry->KeyExists("");  // makes the file, so that its permissions can be set now
    platform::SetPermissions(path, kind.uFileMode);
    return pRegistry;
}

// pMember picks which cached slot to fill. The lock stays held across OpenStore, so two threads
// asking at once open the file only once.
std::shared_ptr<CBlobRegistry> Get(std::shared_ptr<CBlobRegistry> CStores::*pMember, const std::string& path,
                                   const CStoreKind& kind) {
    CStores& stores = Stores();
    std::lock_guard<std::mutex> lock(stores.mutex);
    std::shared_ptr<CBlobRegistry>& pStore = stores.*pMember;
    if (!pStore) pStore = OpenStore(path, kind);
    return pStore;
}

}  // namespace

std::string LocalMachineRegistryPath() {
    std::string path = FromEnvironment(cMachineRegistryVariable);
    return path.empty() ? "/var/lib/korvo/MachineRegistry.blob" : path;
}

std::string CurrentUserRegistryPath() {
    std::string path = FromEnvironment(cUserRegistryVariable);
    if (!path.empty()) return path;
    std::string directory = platform::UserConfigDirectory();
    return directory.empty() ? "" : directory + "/korvo/UserRegistry.blob";
}

std::shared_ptr<CBlobRegistry> GetLocalMachineRegistry() {
    return Get(&CStores::pMachine, LocalMachineRegistryPath(), cMachineStore);
}

std::shared_ptr<CBlobRegistry> GetCurrentUserRegistry() {
    return Get(&CStores::pUser, CurrentUserRegistryPath(), cUserStore);
}

// The stores are swapped into locals declared before the lock. Their last references held here are
// therefore dropped only after the lock is released, so any closing work of a registry runs
// outside the mutex.
void ResetMachineRegistriesForTests() noexcept {
    std::shared_ptr<CBlobRegistry> pMachine;
    std::shared_ptr<CBlobRegistry> pUser;
    CStores& stores = Stores();
    std::lock_guard<std::mutex> lock(stores.mutex);
    pMachine.swap(stores.pMachine);
    pUser.swap(stores.pUser);
}

}  // namespace common
