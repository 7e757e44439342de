// What both socket backends do the same way; the system calls are in
// SocketBackend.h.
#include "platform/Socket.h"

#include "platform/SocketBackend.h"

namespace platform {

using socketaddress::FirstIPv4Address;
using socketaddress::MakeAddress;
using socketaddress::ReadAddress;

// Each setter passes its flag to SetIntOption as an int. Here true becomes 1, which turns off the
// coalescing of small writes. A false return means the backend has already set the last socket
// error.
bool SetNoDelay(SocketHandle s, bool bNoDelay) noexcept {
    return detail::SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, bNoDelay ? 1 : 0);
}
bool SetReuseAddress(SocketHandle s) noexcept { return detail::SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1); }
bool SetReceiveBufferSize(SocketHandle s, int bytes) noexcept {
    return detail::SetIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes);
}
bool SetSendBufferSize(SocketHandle s, int bytes) noexcept { return detail::SetIntOption(s, SOL_SOCKET, SO_SNDBUF, bytes); }

// The result is written only on eConnected. For ePending the timeout code is returned and result
// is left as it was. eFailed and ePollFailed both fall through to read back the error that
// PollConnect left.
uint32_t detail::AwaitConnect(SocketHandle s, int timeoutMs, int& result) noexcept {
    switch (PollConnect(s, timeoutMs)) {
        case EConnectPoll::eConnected: result = 0; return cuWSANoError;
        case EConnectPoll::ePending: return cuWSAETIMEDOUT;
        case EConnectPoll::eFailed:
        case EConnectPoll::ePollFailed: break;
    }
    return GetLastSocketError();
}

namespace {

// Closes a socket whose set-up failed, keeping the failing step's error
// rather than the close's.
SocketHandle CloseFailed(SocketHandle s) noexcept {
    // The error is read before CloseSocket, because the close may store its own code and overwrite
    // the failing step's code.
    const uint32_t code = GetLastSocketError();
    CloseSocket(s);
    SetLastSocketError(code);
    return cInvalidSocket;
}

}  // namespace

SocketHandle BindTcp(uint32_t u32IPAddr, uint16_t u16Port, uint16_t* pu16BoundPort) noexcept {
    SocketHandle s = CreateTcpSocket();
    if (s == cInvalidSocket) return s;
    uint16_t bound = 0;
    // PrepareListener must run before the bind for its option to affect it. GetLocalAddress then
    // reads back the port the system chose, so a request for port 0 yields, say, 50123 in bound.
    if (!detail::PrepareListener(s) || !detail::BindSocket(s, MakeAddress(u32IPAddr, u16Port)) ||
        !GetLocalAddress(s, nullptr, &bound))
        return CloseFailed(s);
    // *pu16BoundPort is written only on success. After any failure the caller's variable is
    // untouched.
    if (pu16BoundPort) *pu16BoundPort = bound;
    return s;
}

bool StartListening(SocketHandle s, int backlog) noexcept { return detail::ListenSocket(s, backlog); }

SocketHandle ListenTcp(uint32_t u32IPAddr, uint16_t u16Port, int backlog, uint16_t* pu16BoundPort) noexcept {
    SocketHandle s = BindTcp(u32IPAddr, u16Port, pu16BoundPort);
    // An invalid socket from BindTcp is returned as it is, with its error already stored. Only a
    // failed listen needs the socket closed here.
    if (s == cInvalidSocket || StartListening(s, backlog)) return s;
    return CloseFailed(s);
}

bool GetLocalAddress(SocketHandle s, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept {
    // sockaddr_storage holds an address of any family. ReadAddress then rejects anything but IPv4
    // with cuWSAEAFNOSUPPORT.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return detail::SocketName(s, false, ss, len) && ReadAddress(ss, len, pu32IPAddr, pu16Port);
}

bool GetPeerAddress(SocketHandle s, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return detail::SocketName(s, true, ss, len) && ReadAddress(ss, len, pu32IPAddr, pu16Port);
}

bool Bind(SocketHandle s, uint32_t u32IPAddr, uint16_t u16Port) noexcept {
    return detail::BindSocket(s, MakeAddress(u32IPAddr, u16Port));
}

bool ResolveHostIPv4(const char* pszHostName, uint32_t* pu32IPAddr) noexcept {
    // The hints restrict the lookup to IPv4 stream addresses, so each address comes back once
    // rather than once per socket type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    const int r = detail::LookUpHost(pszHostName, hints, pResult);
    // A zero result with no list is treated as a failed lookup too. On both paths any list the
    // lookup returned is freed with freeaddrinfo.
    if (r != 0 || pResult == nullptr) {
        SetLastSocketError(detail::HostLookupError(r));
        if (pResult) ::freeaddrinfo(pResult);
        return false;
    }
    // When the list has no usable IPv4 entry, FirstIPv4Address has already set cuWSANO_DATA.
    const bool bFound = FirstIPv4Address(pResult, pu32IPAddr);
    ::freeaddrinfo(pResult);
    return bFound;
}

bool GetHostName(char* pBuffer, size_t size) noexcept {
    if (size == 0 || !detail::SystemHostName(pBuffer, size)) return false;
    // Whatever SystemHostName wrote, the last byte is forced to '\0'. With size 8, the buffer
    // therefore holds at most 7 characters and a terminator. The size == 0 check comes first
    // because otherwise size - 1 would wrap around.
    pBuffer[size - 1] = '\0';
    return true;
}

}  // namespace platform
