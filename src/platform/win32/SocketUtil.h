// Private helpers of the WinSock backend (Socket.cpp, SocketStartup.cpp,
// Poller.cpp): handle conversion, last-error recording and the once-only
// start of WinSock for callers that never called SocketStartup.
#pragma once

#include "platform/win32/Win32Api.h"

#include <ws2tcpip.h>

#include <cstdint>

#include "platform/Socket.h"

namespace platform::socketutil {

// A SOCKET is a kernel handle: it fits in an int (INVALID_SOCKET becomes -1).
inline SOCKET ToSocket(SocketHandle s) noexcept { return static_cast<SOCKET>(static_cast<intptr_t>(s)); }
inline SocketHandle FromSocket(SOCKET s) noexcept { return static_cast<SocketHandle>(static_cast<intptr_t>(s)); }

// Stores WSAGetLastError() as the last socket error and returns it.
inline uint32_t RecordSocketError() noexcept {
    const uint32_t code = static_cast<uint32_t>(::WSAGetLastError());
    SetLastSocketError(code);
    return code;
}

// Starts WinSock once for the rest of the process, for a call that failed
// with WSANOTINITIALISED because its caller never called SocketStartup
// (tools and tests). True when WinSock is started.
bool StartSocketLayerForProcess() noexcept;

}  // namespace platform::socketutil
