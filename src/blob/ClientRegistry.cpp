/*
 * Keeps one process-wide client registry and the install directory in a function-local static
 * state guarded by a single mutex. GetClientRegistry resolves the directory once, probes it for
 * writability by creating and removing a throwaway file, then creates the CBlobRegistry and caches
 * it, so later calls return the cached pointer. Releasing drops only the cached pointer, and the
 * test reset also forgets the directory so the environment is read again.
 */
#include "blob/ClientRegistry.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/ModulePath.h"

namespace common {

namespace {

struct CClientRegistryState {
    std::mutex mutex;
    bool bDirectoryKnown = false;
    std::string directory;
    std::shared_ptr<CBlobRegistry> pRegistry;
};

CClientRegistryState& State() {
    static CClientRegistryState s_State;
    return s_State;
}

std::string DetermineInstallDirectory() {
    const char* fromEnvironment = std::getenv("KorvoInstallPath");
    std::string directory = fromEnvironment != nullptr ? fromEnvironment : platform::ModuleDirectory();
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

// Writable means a new file can be made there: the registry file is created
// on first use and cut to size on every release.
bool DirectoryWritable(const std::string& directory) {
    std::random_device random;
    // The random number plus a clock tick keeps probe names from colliding between processes or
    // threads probing at once.
    auto tag = std::to_string(random()) + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string probe = directory + "/.korvo-write-probe-" + tag;
    bool ok;
    {
        std::ofstream file(probe, std::ios::out | std::ios::binary);
        ok = file.is_open();
    }
    std::error_code ec;
    // Removal errors go into ec and are ignored; the result depends only on whether the file could
    // be opened.
    std::filesystem::remove(probe, ec);
    return ok;
}

// The caller must hold state.mutex, because the flag and the string are read and written together.
std::string InstallDirectoryLocked(CClientRegistryState& state) {
    if (!state.bDirectoryKnown) {
        state.directory = DetermineInstallDirectory();
        state.bDirectoryKnown = true;
    }
    return state.directory;
}

}  // namespace

std::string GetInstallDirectory() {
    CClientRegistryState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return InstallDirectoryLocked(state);
}

std::shared_ptr<CBlobRegistry> GetClientRegistry() {
    CClientRegistryState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A cached registry is returned without probing the directory again.
    if (state.pRegistry) return state.pRegistry;
    std::string directory = InstallDirectoryLocked(state);
    if (!DirectoryWritable(directory))
        throw CRuntimeError(
            "Unable to write to the current Korvo application folder.\nPlease move Korvo to a folder where you "
            "have write privileges.\n",
            cStaticText);
    state.pRegistry = std::make_shared<CBlobRegistry>(directory + "/" + cClientRegistryFileName, false, 1000);
    return state.pRegistry;
}

void ReleaseClientRegistry() noexcept {
    std::shared_ptr<CBlobRegistry> dropped;
    {
        CClientRegistryState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Swapping under the lock and letting dropped be destroyed afterwards runs the registry's
        // destructor outside the mutex, if this was the last reference.
        dropped.swap(state.pRegistry);
    }
}

void ResetClientRegistryForTests() noexcept {
    std::shared_ptr<CBlobRegistry> dropped;
    CClientRegistryState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Because dropped is declared before the lock, it is destroyed after the lock is released, as
    // in ReleaseClientRegistry.
    dropped.swap(state.pRegistry);
    state.bDirectoryKnown = false;
    state.directory.clear();
}

}  // namespace common
