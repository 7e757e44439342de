/*
 * Wraps one bound UDP socket and turns each failed platform call into a CNetworkException. The
 * constructor creates and binds the socket, after which SendTo, WaitForReadable, RecvFrom and
 * GetLocalIPAddrPort may be called in any order. A typical exchange sends a datagram, waits with a
 * timeout, then receives. The CSocket member closes the socket when the object goes away.
 */
#include "net/CBlockingUDPSocket.h"

#include <cmath>

#include "net/CNetworkException.h"
#include "platform/Socket.h"

namespace common {

CBlockingUDPSocket::CBlockingUDPSocket(const CIPAddrPort& localEndpoint) : m_Socket(platform::CreateUdpSocket()) {
    if (!m_Socket) throw CNetworkException("CBlockingUDPSocket: socket() failed");
    // Binding to port 0 lets the system pick the port; GetLocalIPAddrPort reads back the one it
    // chose.
    if (!platform::Bind(m_Socket.Get(), localEndpoint.m_u32IPAddr, localEndpoint.m_u16Port))
        throw CNetworkException("CBlockingUDPSocket: bind() failed for " + localEndpoint.ToString());
}

void CBlockingUDPSocket::SendTo(const void* pData, size_t len, const CIPAddrPort& to) {
    long r = platform::SendTo(m_Socket.Get(), pData, len, to.m_u32IPAddr, to.m_u16Port);
    if (r < 0) throw CNetworkException("CBlockingUDPSocket: sendto() failed");
    if (static_cast<size_t>(r) != len) throw CNetworkException("CBlockingUDPSocket: sendto() sent a partial datagram");
}

bool CBlockingUDPSocket::WaitForReadable(float fSeconds) {
    if (!(fSeconds > 0.0f)) fSeconds = 0.0f;  // also catches NaN
    // The time is split into whole seconds and rounded microseconds, e.g. 2.5 gives 2 s and 500000
    // µs.
    double whole = std::floor(double(fSeconds));
    long seconds = static_cast<long>(whole);
    long microseconds = std::lround((double(fSeconds) - whole) * 1e6);
    // Rounding can reach a full second, e.g. 1.9999999 rounds to 1000000 µs, so it is carried into
    // the seconds to keep the microsecond part below one million.
    if (microseconds >= 1000000) {
        ++seconds;
        microseconds -= 1000000;
    }
    int r = platform::WaitReadableTimeval(m_Socket.Get(), seconds, microseconds);
    if (r < 0) throw CNetworkException("CBlockingUDPSocket: select() failed");
    return r > 0;
}

size_t CBlockingUDPSocket::RecvFrom(void* pBuffer, size_t uSizeOfBuffer, CIPAddrPort* pFrom) {
    if (uSizeOfBuffer == 0) throw CNetworkException("CBlockingUDPSocket: no room for the terminating NUL", platform::cuWSAEINVAL);
    uint32_t u32IPAddr = 0;
    uint16_t u16Port = 0;
    // One byte is held back for the NUL, so a 512-byte buffer takes at most 511 bytes and index r
    // is always inside it.
    long r = platform::ReceiveFrom(m_Socket.Get(), pBuffer, uSizeOfBuffer - 1, &u32IPAddr, &u16Port);
    if (r < 0) throw CNetworkException("CBlockingUDPSocket: recvfrom() failed");
    static_cast<uint8_t*>(pBuffer)[r] = 0;
    if (pFrom) *pFrom = CIPAddrPort(u32IPAddr, u16Port);
    return static_cast<size_t>(r);
}

CIPAddrPort CBlockingUDPSocket::GetLocalIPAddrPort() const {
    CIPAddrPort local;
    if (!platform::GetLocalAddress(m_Socket.Get(), &local.m_u32IPAddr, &local.m_u16Port))
        throw CNetworkException("CBlockingUDPSocket: getsockname() failed");
    return local;
}

}  // namespace common
