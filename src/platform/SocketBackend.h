// The system calls behind the socket functions that both backends carry out
// the same way (Socket.cpp: the option setters, listening, the local and peer
// addresses, binding, host names and the wait for a connect's outcome;
// SocketStartup.cpp: the counted start-ups).
// Each backend implements these; a call that returns false (or a failure
// value) has set the last socket error from the system's own error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/SocketAddress.h"

namespace platform::detail {

// One counted start-up of the socket layer (bFirst: none is standing);
// 0 or the error number SocketStartup returns. Windows: WSAStartup each
// time. POSIX: the first start-up probes that a socket can be made and has
// writes to a closed socket report EPIPE rather than raise SIGPIPE.
int StartSocketLayer(bool bFirst) noexcept;
// The clean-up of one standing start-up (Windows: WSACleanup).
void StopSocketLayer() noexcept;

bool SetIntOption(SocketHandle s, int level, int name, int value) noexcept;

// What a socket needs before it is bound to listen: SO_REUSEADDR on POSIX
// (connections in TIME_WAIT would block the bind); nothing on Windows, where
// the option would let a second listener share the port.
bool PrepareListener(SocketHandle s) noexcept;

bool BindSocket(SocketHandle s, const sockaddr_in& address) noexcept;
bool ListenSocket(SocketHandle s, int backlog) noexcept;
// The socket's own address (bPeer false) or its peer's.
bool SocketName(SocketHandle s, bool bPeer, sockaddr_storage& address, socklen_t& length) noexcept;

// getaddrinfo's own result (on Windows WinSock is started once if need be);
// HostLookupError gives the last socket error for a non-zero result.
int LookUpHost(const char* pszHostName, const addrinfo& hints, addrinfo*& pResult) noexcept;
uint32_t HostLookupError(int result) noexcept;

// gethostname into a buffer of size bytes (size > 0).
bool SystemHostName(char* pBuffer, size_t size) noexcept;

// Shared, for the backends' connects: waits up to timeoutMs for a connect
// under way (PollConnect) and gives the WinSock code of its outcome:
// cuWSANoError with result 0 once connected, cuWSAETIMEDOUT when still
// pending, else the error the poll left.
uint32_t AwaitConnect(SocketHandle s, int timeoutMs, int& result) noexcept;

}  // namespace platform::detail
