// A UDP socket bound to a local endpoint, for short datagram exchanges.
//
// Owns the socket; the destructor closes it and swallows any error. Not
// thread-safe. Failures: CNetworkException with the WinSock code.
#pragma once

#include <cstddef>

#include "net/CIPAddrPort.h"
#include "net/CSocket.h"

namespace common {

class CBlockingUDPSocket {
public:
    // Binds to the local endpoint (port 0: the system chooses).
    explicit CBlockingUDPSocket(const CIPAddrPort& localEndpoint);
    ~CBlockingUDPSocket() = default;
    CBlockingUDPSocket(const CBlockingUDPSocket&) = delete;
    CBlockingUDPSocket& operator=(const CBlockingUDPSocket&) = delete;

    void SendTo(const void* pData, size_t len, const CIPAddrPort& to);
    // Waits up to the given number of seconds (fraction to microseconds,
    // rounded) for a datagram; true when one is readable.
    bool WaitForReadable(float fSeconds);
    // Receives one datagram of at most uSizeOfBuffer - 1 bytes, writes a NUL
    // after it and returns its length; *pFrom gets the sender.
    size_t RecvFrom(void* pBuffer, size_t uSizeOfBuffer, CIPAddrPort* pFrom);
    CIPAddrPort GetLocalIPAddrPort() const;

private:
    CSocket m_Socket;
};

}  // namespace common
