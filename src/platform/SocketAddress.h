// IPv4 socket addresses, shared by the socket backends and Socket.cpp
// (private to them: nothing above the platform layer includes this). The BSD
// address types and option names come from the system's own headers, which
// differ between POSIX and WinSock.
#pragma once

#ifdef _WIN32
#include "platform/win32/SocketUtil.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>

#include "platform/Socket.h"

namespace platform::socketaddress {

inline sockaddr_in MakeAddress(uint32_t u32IPAddr, uint16_t u16Port) noexcept {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = u32IPAddr;  // already network order
    a.sin_port = htons(u16Port);
    return a;
}

// False (last socket error cuWSAEAFNOSUPPORT) for anything but IPv4.
inline bool ReadAddress(const sockaddr_storage& ss, socklen_t len, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept {
    if (ss.ss_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        SetLastSocketError(cuWSAEAFNOSUPPORT);
        return false;
    }
    sockaddr_in a{};
    std::memcpy(&a, &ss, sizeof a);
    if (pu32IPAddr) *pu32IPAddr = a.sin_addr.s_addr;
    if (pu16Port) *pu16Port = ntohs(a.sin_port);
    return true;
}

// The sender of a datagram or the peer of an accepted connection: zero when
// it is not an IPv4 address (the transfer itself succeeded).
inline void ReadAddressOrZero(const sockaddr_storage& ss, socklen_t len, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept {
    if (ReadAddress(ss, len, pu32IPAddr, pu16Port)) return;
    if (pu32IPAddr) *pu32IPAddr = 0;
    if (pu16Port) *pu16Port = 0;
}

// The first IPv4 address of a getaddrinfo result; false (last socket error
// cuWSANO_DATA) when it has none.
inline bool FirstIPv4Address(const addrinfo* pList, uint32_t* pu32IPAddr) noexcept {
    for (const addrinfo* p = pList; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in a{};
            std::memcpy(&a, p->ai_addr, sizeof a);
            *pu32IPAddr = a.sin_addr.s_addr;
            return true;
        }
    }
    SetLastSocketError(cuWSANO_DATA);
    return false;
}

}  // namespace platform::socketaddress
