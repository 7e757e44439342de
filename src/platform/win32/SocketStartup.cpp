// Starting WinSock (see SocketBackend.h).
#include "platform/SocketBackend.h"
#include "platform/win32/SocketUtil.h"

namespace platform {

// WinSock counts its own start-ups: one WSACleanup per successful one.
int detail::StartSocketLayer(bool) noexcept {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
}

void detail::StopSocketLayer() noexcept { ::WSACleanup(); }

namespace socketutil {

bool StartSocketLayerForProcess() noexcept {
    // Never cleaned up: it lasts until the process ends, so sockets made
    // through it keep working whatever the counted start-ups do.
    static const bool bStarted = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return bStarted;
}

}  // namespace socketutil

}  // namespace platform
