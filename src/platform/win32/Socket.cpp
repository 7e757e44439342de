#include "platform/Socket.h"

#include <climits>
#include <mutex>
#include <unordered_set>

#include "platform/SocketBackend.h"
#include "platform/win32/SocketUtil.h"

namespace platform {

using socketaddress::MakeAddress;
using socketaddress::ReadAddressOrZero;
using socketutil::FromSocket;
using socketutil::RecordSocketError;
using socketutil::ToSocket;

namespace {

// Records WSAGetLastError() as the last socket error; returns the failure value given.
template <typename T>
T Fail(T result) noexcept {
    RecordSocketError();
    return result;
}

// WinSock cannot tell whether a socket is non-blocking, so the sockets put
// in that mode are remembered: a one-call non-blocking transfer on a blocking
// socket switches the mode for that call and back.
class CNonBlockingSockets {
public:
    bool Set(SOCKET s, bool bNonBlocking) noexcept {
        std::lock_guard<std::mutex> guard(m_Lock);
        try {
            if (bNonBlocking)
                m_Sockets.insert(s);
            else
                m_Sockets.erase(s);
        } catch (...) {
            return false;
        }
        return true;
    }
    bool Contains(SOCKET s) noexcept {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Sockets.count(s) != 0;
    }

private:
    std::mutex m_Lock;
    std::unordered_set<SOCKET> m_Sockets;
};

// Never destroyed: sockets may still be closed while the process exits.
CNonBlockingSockets& NonBlockingSockets() noexcept {
    static CNonBlockingSockets* const s_pSockets = new CNonBlockingSockets;
    return *s_pSockets;
}

bool SetMode(SOCKET s, bool bNonBlocking) noexcept {
    u_long value = bNonBlocking ? 1 : 0;
    return ::ioctlsocket(s, FIONBIO, &value) == 0;
}

// Makes one call non-blocking on a blocking socket: the mode is switched
// for the scope's lifetime; the last error of the call survives the switch back.
class CNoWaitScope {
public:
    CNoWaitScope(SOCKET s, bool bNoWait) noexcept
        : m_Socket(s), m_bSwitched(bNoWait && !NonBlockingSockets().Contains(s) && SetMode(s, true)) {}
    ~CNoWaitScope() {
        if (!m_bSwitched) return;
        const int error = ::WSAGetLastError();
        SetMode(m_Socket, false);
        ::WSASetLastError(error);
    }
    CNoWaitScope(const CNoWaitScope&) = delete;
    CNoWaitScope& operator=(const CNoWaitScope&) = delete;

private:
    SOCKET m_Socket;
    bool m_bSwitched;
};

// Never more slices than one call takes here.
constexpr size_t cuMaxSlices = 64;

DWORD ToBuffers(const CIoSlice* pSlices, size_t count, WSABUF* pBuffers) noexcept {
    const size_t n = count > cuMaxSlices ? cuMaxSlices : count;
    for (size_t i = 0; i < n; ++i) {
        pBuffers[i].buf = static_cast<CHAR*>(pSlices[i].pData);
        pBuffers[i].len = pSlices[i].uLength > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(pSlices[i].uLength);
    }
    return static_cast<DWORD>(n);
}

int ClampLength(size_t len) noexcept { return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len); }

// WSAPoll reports an error or a hang-up whatever was asked, so either counts as ready.
int WaitFor(SocketHandle s, SHORT events, int timeoutMs) noexcept {
    WSAPOLLFD p{};
    p.fd = ToSocket(s);
    p.events = events;
    const int n = ::WSAPoll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0) return Fail(-1);
    return n > 0 ? 1 : 0;
}

// A receive that found the end of the stream. WinSock reports a reset
// connection with WSAECONNRESET, but under Wine the server side may take the
// socket's pending error first and the receive then sees a plain end; the
// error still shows in a poll, so the reset is reported all the same.
long EndOfStreamOrReset(SOCKET s) noexcept {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    if (::WSAPoll(&p, 1, 0) == 1 && (p.revents & POLLERR)) {
        SetLastSocketError(cuWSAECONNRESET);
        return -1;
    }
    return 0;
}

// A socket that child processes do not inherit. WSA_FLAG_NO_HANDLE_INHERIT
// is unknown before Windows 7 SP1: there the flag is cleared afterwards.
SocketHandle NewSocket(int type, int protocol) noexcept {
    constexpr DWORD cuFlags = WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;
    SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, cuFlags);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSANOTINITIALISED && socketutil::StartSocketLayerForProcess())
        s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, cuFlags);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s == INVALID_SOCKET ? Fail(cInvalidSocket) : FromSocket(s);
}

// The classic address parser: one to four parts separated by dots, each
// decimal, octal (leading 0) or hexadecimal (0x); the last part fills the
// remaining bytes. The text may end at white space.
bool ParseClassicIPv4(const char* psz, uint32_t* pu32HostOrder) noexcept {
    uint32_t parts[4];
    int nParts = 0;
    for (;;) {
        if (*psz < '0' || *psz > '9') return false;
        uint32_t base = 10;
        if (*psz == '0') {
            base = 8;
            ++psz;
            if (*psz == 'x' || *psz == 'X') {
                base = 16;
                ++psz;
            }
        }
        uint64_t value = 0;
        for (;; ++psz) {
            const char c = *psz;
            uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = uint32_t(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = uint32_t(c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F')
                digit = uint32_t(c - 'A' + 10);
            else
                break;
            if (digit >= base) return false;
            value = value * base + digit;
            if (value > 0xFFFFFFFFu) return false;
        }
        parts[nParts++] = static_cast<uint32_t>(value);
        if (*psz != '.') break;
        if (nParts == 4) return false;
        ++psz;
    }
    if (*psz != '\0' && *psz != ' ' && (*psz < '\t' || *psz > '\r')) return false;
    uint32_t result = parts[nParts - 1];
    const uint32_t lastLimit = nParts == 1 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (8 * (nParts - 1));
    if (result > lastLimit) return false;
    for (int i = 0; i < nParts - 1; ++i) {
        if (parts[i] > 0xFF) return false;
        result |= parts[i] << (24 - 8 * i);
    }
    *pu32HostOrder = result;
    return true;
}

}  // namespace

bool detail::SetIntOption(SocketHandle s, int level, int name, int value) noexcept {
    if (::setsockopt(ToSocket(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) return Fail(false);
    return true;
}

// No address-reuse option: Windows already lets a listener bind a port whose
// old connections wait in TIME_WAIT, and SO_REUSEADDR would let a second
// listener share the port.
bool detail::PrepareListener(SocketHandle) noexcept { return true; }

bool detail::BindSocket(SocketHandle s, const sockaddr_in& a) noexcept {
    return ::bind(ToSocket(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? true : Fail(false);
}

bool detail::ListenSocket(SocketHandle s, int backlog) noexcept {
    return ::listen(ToSocket(s), backlog) == 0 ? true : Fail(false);
}

bool detail::SocketName(SocketHandle s, bool bPeer, sockaddr_storage& ss, socklen_t& len) noexcept {
    sockaddr* pAddress = reinterpret_cast<sockaddr*>(&ss);
    const int r = bPeer ? ::getpeername(ToSocket(s), pAddress, &len) : ::getsockname(ToSocket(s), pAddress, &len);
    return r == 0 ? true : Fail(false);
}

int detail::LookUpHost(const char* pszHostName, const addrinfo& hints, addrinfo*& pResult) noexcept {
    int r = ::getaddrinfo(pszHostName, nullptr, &hints, &pResult);
    if (r == WSANOTINITIALISED && socketutil::StartSocketLayerForProcess())
        r = ::getaddrinfo(pszHostName, nullptr, &hints, &pResult);
    return r;
}

uint32_t detail::HostLookupError(int r) noexcept { return r == WSANO_DATA ? cuWSANO_DATA : cuWSAHOST_NOT_FOUND; }

bool detail::SystemHostName(char* pBuffer, size_t size) noexcept {
    const int n = ClampLength(size);
    int r = ::gethostname(pBuffer, n);
    if (r != 0 && ::WSAGetLastError() == WSANOTINITIALISED && socketutil::StartSocketLayerForProcess())
        r = ::gethostname(pBuffer, n);
    return r == 0 ? true : Fail(false);
}

SocketHandle CreateTcpSocket() noexcept { return NewSocket(SOCK_STREAM, IPPROTO_TCP); }

SocketHandle CreateUdpSocket() noexcept { return NewSocket(SOCK_DGRAM, IPPROTO_UDP); }

bool CloseSocket(SocketHandle s) noexcept {
    // Forgotten first: once closed, the handle value may be given to another socket.
    NonBlockingSockets().Set(ToSocket(s), false);
    return ::closesocket(ToSocket(s)) == 0 ? true : Fail(false);
}

bool SetNonBlocking(SocketHandle s, bool bNonBlocking) noexcept {
    if (!SetMode(ToSocket(s), bNonBlocking)) return Fail(false);
    if (!NonBlockingSockets().Set(ToSocket(s), bNonBlocking)) {
        SetMode(ToSocket(s), !bNonBlocking);
        SetLastSocketError(cuWSAENOBUFS);
        return false;
    }
    return true;
}

bool SetLingerAbort(SocketHandle s) noexcept {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    return ::setsockopt(ToSocket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) == 0 ? true
                                                                                                              : Fail(false);
}

int Connect(SocketHandle s, uint32_t u32IPAddr, uint16_t u16Port) noexcept {
    // A non-blocking connect under way fails with WSAEWOULDBLOCK by itself.
    sockaddr_in a = MakeAddress(u32IPAddr, u16Port);
    return ::connect(ToSocket(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : Fail(-1);
}

EConnectPoll PollConnect(SocketHandle s, int timeoutMs) noexcept {
    // A connect that failed shows in the exception set, one that succeeded
    // in the write set.
    const SOCKET sock = ToSocket(s);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock, &writable);
    FD_SET(sock, &failed);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int n = ::select(0, nullptr, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
    if (n < 0) {
        RecordSocketError();
        return EConnectPoll::ePollFailed;
    }
    if (n == 0) return EConnectPoll::ePending;
    if (FD_ISSET(sock, &failed)) {
        int error = 0;
        int len = sizeof error;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
            RecordSocketError();
        else
            SetLastSocketError(static_cast<uint32_t>(error));
        return EConnectPoll::eFailed;
    }
    return EConnectPoll::eConnected;
}

int ConnectWithTimeout(SocketHandle s, uint32_t u32IPAddr, uint16_t u16Port, int timeoutMs) noexcept {
    // Non-blocking for the connect only, waited for with a time limit.
    const SOCKET sock = ToSocket(s);
    const bool bNonBlocking = NonBlockingSockets().Contains(sock);
    if (!bNonBlocking && !SetMode(sock, true)) return Fail(-1);
    int result = Connect(s, u32IPAddr, u16Port);
    uint32_t uCode = cuWSANoError;
    if (result != 0) {
        uCode = GetLastSocketError();
        if (uCode == cuWSAEWOULDBLOCK) uCode = detail::AwaitConnect(s, timeoutMs, result);
    }
    if (!bNonBlocking) SetMode(sock, false);
    if (result != 0) SetLastSocketError(uCode);
    return result;
}

SocketHandle Accept(SocketHandle listener, uint32_t* pu32PeerIPAddr, uint16_t* pu16PeerPort) noexcept {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const SOCKET s = ::accept(ToSocket(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) return Fail(cInvalidSocket);
    // An accepted socket takes the listener's mode; it starts blocking here,
    // as everywhere else, and is not inherited either.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (NonBlockingSockets().Contains(ToSocket(listener))) SetMode(s, false);
    ReadAddressOrZero(ss, len, pu32PeerIPAddr, pu16PeerPort);
    return FromSocket(s);
}

long SendV(SocketHandle s, const CIoSlice* pSlices, size_t count, bool bNoWait) noexcept {
    WSABUF buffers[cuMaxSlices];
    const DWORD n = ToBuffers(pSlices, count, buffers);
    DWORD sent = 0;
    CNoWaitScope scope(ToSocket(s), bNoWait);
    if (::WSASend(ToSocket(s), buffers, n, &sent, 0, nullptr, nullptr) != 0) return Fail(-1L);
    return static_cast<long>(sent);
}

long ReceiveV(SocketHandle s, const CIoSlice* pSlices, size_t count, bool bNoWait) noexcept {
    WSABUF buffers[cuMaxSlices];
    const DWORD n = ToBuffers(pSlices, count, buffers);
    DWORD received = 0;
    DWORD flags = 0;
    CNoWaitScope scope(ToSocket(s), bNoWait);
    if (::WSARecv(ToSocket(s), buffers, n, &received, &flags, nullptr, nullptr) != 0) return Fail(-1L);
    return received == 0 && n != 0 ? EndOfStreamOrReset(ToSocket(s)) : static_cast<long>(received);
}

long Send(SocketHandle s, const void* pData, size_t len) noexcept {
    const int r = ::send(ToSocket(s), static_cast<const char*>(pData), ClampLength(len), 0);
    return r < 0 ? Fail(-1L) : static_cast<long>(r);
}

long Receive(SocketHandle s, void* pData, size_t len) noexcept {
    const int r = ::recv(ToSocket(s), static_cast<char*>(pData), ClampLength(len), 0);
    if (r < 0) return Fail(-1L);
    return r == 0 && len != 0 ? EndOfStreamOrReset(ToSocket(s)) : static_cast<long>(r);
}

bool Shutdown(SocketHandle s, EShutdownHow how) noexcept {
    const int h = how == eShutdownReceive ? SD_RECEIVE : how == eShutdownSend ? SD_SEND : SD_BOTH;
    return ::shutdown(ToSocket(s), h) == 0 ? true : Fail(false);
}

int WaitReadable(SocketHandle s, int timeoutMs) noexcept { return WaitFor(s, POLLRDNORM, timeoutMs); }
int WaitWritable(SocketHandle s, int timeoutMs) noexcept { return WaitFor(s, POLLWRNORM, timeoutMs); }

long SendTo(SocketHandle s, const void* pData, size_t len, uint32_t u32IPAddr, uint16_t u16Port) noexcept {
    sockaddr_in a = MakeAddress(u32IPAddr, u16Port);
    const int r = ::sendto(ToSocket(s), static_cast<const char*>(pData), ClampLength(len), 0,
                           reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return r < 0 ? Fail(-1L) : static_cast<long>(r);
}

long ReceiveFrom(SocketHandle s, void* pData, size_t len, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept {
    sockaddr_storage ss{};
    socklen_t alen = sizeof ss;
    const int size = ClampLength(len);
    int r = ::recvfrom(ToSocket(s), static_cast<char*>(pData), size, 0, reinterpret_cast<sockaddr*>(&ss), &alen);
    // A datagram longer than the buffer fills it and the rest is lost; WinSock
    // says so with WSAEMSGSIZE, reported here as the cut datagram.
    if (r < 0 && ::WSAGetLastError() == WSAEMSGSIZE) r = size;
    if (r < 0) return Fail(-1L);
    ReadAddressOrZero(ss, alen, pu32IPAddr, pu16Port);
    return static_cast<long>(r);
}

int WaitReadableTimeval(SocketHandle s, long seconds, long microseconds) noexcept {
    if (s == cInvalidSocket) {
        SetLastSocketError(cuWSAENOTSOCK);
        return -1;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ToSocket(s), &set);
    timeval tv{seconds, microseconds};
    const int n = ::select(0, &set, nullptr, nullptr, &tv);
    if (n < 0) return Fail(-1);
    return n > 0 ? 1 : 0;
}

bool ParseIPv4Text(const char* pszText, uint32_t* pu32IPAddr) noexcept {
    uint32_t u32HostOrder = 0;
    if (!ParseClassicIPv4(pszText, &u32HostOrder)) return false;
    *pu32IPAddr = htonl(u32HostOrder);
    return true;
}

}  // namespace platform
