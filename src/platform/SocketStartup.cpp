// The count of start-ups, the same on every system; the backends start and
// stop the socket layer itself (SocketBackend.h).
#include "platform/SocketStartup.h"

#include <mutex>

#include "platform/SocketBackend.h"

namespace platform {

namespace {
std::mutex g_Lock;
int g_nCount = 0;
}  // namespace

int SocketStartup() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    if (int error = detail::StartSocketLayer(g_nCount == 0); error != 0) return error;
    ++g_nCount;
    return 0;
}

void SocketCleanup() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    if (g_nCount == 0) return;
    --g_nCount;
    detail::StopSocketLayer();
}

int SocketStartupCount() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    return g_nCount;
}

}  // namespace platform
