// The three functions the library exports. Each export catches everything:
// no exception leaves the library.
#include "korvo/KorvoAPIUpdater.h"

#include <cstdio>
#include <exception>

#include "core/CRuntimeError.h"
#include "platform/SocketStartup.h"
#include "updater/InterfaceObjects.h"
#include "updater/UpdateDriver.h"

namespace {

// Starts the socket layer for the length of one export call.
class CSocketSession {
public:
    CSocketSession() {
        if (platform::SocketStartup() != 0) throw common::CRuntimeError("WSAStartup failed", common::cStaticText);
    }
    ~CSocketSession() { platform::SocketCleanup(); }
    CSocketSession(const CSocketSession&) = delete;
    CSocketSession& operator=(const CSocketSession&) = delete;
};

template <typename Body>
bool RunExport(const char* name, Body body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        std::printf("ERROR: %s - %s\n", name, e.what());
    } catch (...) {
        std::printf("ERROR: %s - unknown exception\n", name);
    }
    std::fflush(stdout);
    return false;
}

}  // namespace

extern "C" KORVO_API bool CheckForUpdate(void) {
    return RunExport("CheckForUpdate", [] {
        CSocketSession sockets;
        return updater::PackageNeedsUpdate(updater::GetPackageVersions());
    });
}

extern "C" KORVO_API bool RunUpdate(void) {
    return RunExport("RunUpdate", [] {
        CSocketSession sockets;
        updater::UpdatePackage(updater::GetPackageVersions());
        return true;
    });
}

extern "C" KORVO_API void* CreateInterface(const char* interfaceVersion) {
    try {
        return updater::FindInterface(interfaceVersion);
    } catch (...) {
        return nullptr;
    }
}
