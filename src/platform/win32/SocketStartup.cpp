#include "platform/SocketStartup.h"

#include <mutex>

#include "platform/win32/SocketUtil.h"

namespace platform {

namespace {
std::mutex g_Lock;
int g_nCount = 0;
}  // namespace

int SocketStartup() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    // WinSock counts its own start-ups: one WSACleanup per successful one.
    WSADATA data{};
    const int r = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (r != 0) return r;
    ++g_nCount;
    return 0;
}

void SocketCleanup() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    if (g_nCount == 0) return;
    --g_nCount;
    ::WSACleanup();
}

int SocketStartupCount() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    return g_nCount;
}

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
