// Process-wide start and clean-up of the socket layer.
//
// Windows needs WSAStartup before any socket call and one WSACleanup per
// successful start-up, and the Windows backend makes exactly those calls.
// POSIX sockets need neither, but the POSIX backend keeps the same counted
// protocol so the exports' "WSAStartup failed" path stays real: start-up
// fails when the process cannot create a socket at all (for example when out
// of file descriptors); there start-up also makes writes to a closed socket
// report EPIPE instead of raising SIGPIPE. The count lets tests check that
// every start is balanced by one clean-up. Thread-safe.
#pragma once

namespace platform {

// Returns 0 on success, otherwise the error number of the failure.
int SocketStartup() noexcept;
void SocketCleanup() noexcept;
// Number of start-ups not yet balanced by a clean-up.
int SocketStartupCount() noexcept;

}  // namespace platform
