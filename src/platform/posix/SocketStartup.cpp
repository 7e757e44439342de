#include "platform/SocketStartup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace platform {

namespace {
std::mutex g_Lock;
int g_nCount = 0;
}  // namespace

int SocketStartup() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    if (g_nCount == 0) {
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return errno != 0 ? errno : EINVAL;
        ::close(probe);
        // A peer closing mid-send must surface as an error, not kill the host.
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    }
    ++g_nCount;
    return 0;
}

void SocketCleanup() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    if (g_nCount > 0) --g_nCount;
}

int SocketStartupCount() noexcept {
    std::lock_guard<std::mutex> guard(g_Lock);
    return g_nCount;
}

}  // namespace platform
