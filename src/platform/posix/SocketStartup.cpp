// Starting the socket layer on POSIX (see SocketBackend.h).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/SocketBackend.h"

namespace platform::detail {

int StartSocketLayer(bool bFirst) noexcept {
    if (!bFirst) return 0;
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return errno != 0 ? errno : EINVAL;
    ::close(probe);
    // A peer closing mid-send must surface as an error, not kill the host.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void StopSocketLayer() noexcept {}

}  // namespace platform::detail
