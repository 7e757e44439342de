#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/SocketBackend.h"

namespace platform {

using socketaddress::MakeAddress;
using socketaddress::ReadAddressOrZero;

namespace {

// Records errno as the last socket error; returns the failure value given.
template <typename T>
T Fail(T result) noexcept {
    SetLastSocketError(SocketErrorFromErrno(errno));
    return result;
}

// Never more slices than the system accepts in one call.
constexpr size_t cuMaxSlices = 64;

// The message of a scatter/gather transfer over the first cuMaxSlices
// slices. iovec and CIoSlice have the same two members; they are copied to
// stay within the rules.
msghdr SliceMessage(const CIoSlice* pSlices, size_t count, iovec (&iov)[cuMaxSlices]) noexcept {
    const size_t n = count > cuMaxSlices ? cuMaxSlices : count;
    for (size_t i = 0; i < n; ++i) iov[i] = iovec{pSlices[i].pData, pSlices[i].uLength};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    return m;
}

int WaitFor(SocketHandle s, short events, int timeoutMs) noexcept {
    using CClock = std::chrono::steady_clock;
    const CClock::time_point deadline = CClock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{s, events, 0};
    for (int waitMs = timeoutMs;;) {
        int n = ::poll(&p, 1, waitMs);
        if (n >= 0) return n > 0 ? 1 : 0;
        if (errno != EINTR) return Fail(-1);
        // A signal cut the wait short: wait only for what is left of it.
        if (timeoutMs > 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CClock::now()).count();
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

}  // namespace

bool detail::SetIntOption(SocketHandle s, int level, int name, int value) noexcept {
    if (::setsockopt(s, level, name, &value, sizeof value) != 0) return Fail(false);
    return true;
}

bool detail::PrepareListener(SocketHandle s) noexcept { return SetReuseAddress(s); }

bool detail::BindSocket(SocketHandle s, const sockaddr_in& a) noexcept {
    return ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? true : Fail(false);
}

bool detail::ListenSocket(SocketHandle s, int backlog) noexcept { return ::listen(s, backlog) == 0 ? true : Fail(false); }

bool detail::SocketName(SocketHandle s, bool bPeer, sockaddr_storage& ss, socklen_t& len) noexcept {
    sockaddr* pAddress = reinterpret_cast<sockaddr*>(&ss);
    return (bPeer ? ::getpeername(s, pAddress, &len) : ::getsockname(s, pAddress, &len)) == 0 ? true : Fail(false);
}

int detail::LookUpHost(const char* pszHostName, const addrinfo& hints, addrinfo*& pResult) noexcept {
    return ::getaddrinfo(pszHostName, nullptr, &hints, &pResult);
}

uint32_t detail::HostLookupError(int r) noexcept {
    return (r == EAI_NODATA || r == EAI_ADDRFAMILY) ? cuWSANO_DATA : cuWSAHOST_NOT_FOUND;
}

bool detail::SystemHostName(char* pBuffer, size_t size) noexcept {
    return ::gethostname(pBuffer, size) == 0 ? true : Fail(false);
}

SocketHandle CreateTcpSocket() noexcept {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? Fail(cInvalidSocket) : s;
}

SocketHandle CreateUdpSocket() noexcept {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return s < 0 ? Fail(cInvalidSocket) : s;
}

bool CloseSocket(SocketHandle s) noexcept {
    // The descriptor is released even when close reports an error; retrying
    // could close a descriptor another thread has just been given.
    return ::close(s) == 0 ? true : Fail(false);
}

bool SetNonBlocking(SocketHandle s, bool bNonBlocking) noexcept {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return Fail(false);
    flags = bNonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == 0 ? true : Fail(false);
}

bool SetLingerAbort(SocketHandle s) noexcept {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? true : Fail(false);
}

int Connect(SocketHandle s, uint32_t u32IPAddr, uint16_t u16Port) noexcept {
    sockaddr_in a = MakeAddress(u32IPAddr, u16Port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
    if (errno == EINTR) {
        // The connect goes on in the background; a blocking caller waits for
        // its outcome, a non-blocking one polls for it like any other.
        if ((::fcntl(s, F_GETFL, 0) & O_NONBLOCK) == 0) return PollConnect(s, -1) == EConnectPoll::eConnected ? 0 : -1;
        SetLastSocketError(cuWSAEWOULDBLOCK);
        return -1;
    }
    // A non-blocking connect under way: WinSock reports "would block".
    if (errno == EINPROGRESS) {
        SetLastSocketError(cuWSAEWOULDBLOCK);
        return -1;
    }
    return Fail(-1);
}

EConnectPoll PollConnect(SocketHandle s, int timeoutMs) noexcept {
    int ready = WaitFor(s, POLLOUT, timeoutMs);
    if (ready < 0) return EConnectPoll::ePollFailed;
    if (ready == 0) return EConnectPoll::ePending;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        Fail(0);
        return EConnectPoll::eFailed;
    }
    if (error != 0) {
        SetLastSocketError(SocketErrorFromErrno(error));
        return EConnectPoll::eFailed;
    }
    return EConnectPoll::eConnected;
}

int ConnectWithTimeout(SocketHandle s, uint32_t u32IPAddr, uint16_t u16Port, int timeoutMs) noexcept {
    // A blocking connect waits at most the send timeout and then reports
    // EINPROGRESS. Unlike a non-blocking connect polled for its outcome, it
    // returns as soon as the connection is made, so a peer that accepts and
    // resets at once is seen by the next receive, not by the connect.
    timeval limit{timeoutMs / 1000, static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return Fail(-1);
    sockaddr_in a = MakeAddress(u32IPAddr, u16Port);
    const auto start = std::chrono::steady_clock::now();
    int result = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    uint32_t uCode = cuWSANoError;
    if (result != 0) {
        if (errno == EINPROGRESS || errno == EAGAIN) {
            uCode = cuWSAETIMEDOUT;
        } else if (errno == EINTR) {
            // The connect goes on in the background: wait for its outcome,
            // within what the interrupted wait left of the time limit.
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            const int leftMs = waited.count() >= timeoutMs ? 0 : timeoutMs - static_cast<int>(waited.count());
            uCode = detail::AwaitConnect(s, leftMs, result);
        } else {
            uCode = SocketErrorFromErrno(errno);
        }
    }
    // Sends wait by their own rules afterwards.
    timeval none{};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (result != 0) SetLastSocketError(uCode);
    return result;
}

SocketHandle Accept(SocketHandle listener, uint32_t* pu32PeerIPAddr, uint16_t* pu16PeerPort) noexcept {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int s;
    do {
        s = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return Fail(cInvalidSocket);
    ReadAddressOrZero(ss, len, pu32PeerIPAddr, pu16PeerPort);
    return s;
}

long SendV(SocketHandle s, const CIoSlice* pSlices, size_t count, bool bNoWait) noexcept {
    iovec iov[cuMaxSlices];
    msghdr m = SliceMessage(pSlices, count, iov);
    ssize_t r;
    do {
        r = ::sendmsg(s, &m, MSG_NOSIGNAL | (bNoWait ? MSG_DONTWAIT : 0));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Fail(-1L) : static_cast<long>(r);
}

long ReceiveV(SocketHandle s, const CIoSlice* pSlices, size_t count, bool bNoWait) noexcept {
    iovec iov[cuMaxSlices];
    msghdr m = SliceMessage(pSlices, count, iov);
    ssize_t r;
    do {
        r = ::recvmsg(s, &m, bNoWait ? MSG_DONTWAIT : 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Fail(-1L) : static_cast<long>(r);
}

long Send(SocketHandle s, const void* pData, size_t len) noexcept {
    ssize_t r;
    do {
        r = ::send(s, pData, len, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Fail(-1L) : static_cast<long>(r);
}

long Receive(SocketHandle s, void* pData, size_t len) noexcept {
    ssize_t r;
    do {
        r = ::recv(s, pData, len, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Fail(-1L) : static_cast<long>(r);
}

bool Shutdown(SocketHandle s, EShutdownHow how) noexcept {
    int h = how == eShutdownReceive ? SHUT_RD : how == eShutdownSend ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(s, h) == 0 ? true : Fail(false);
}

int WaitReadable(SocketHandle s, int timeoutMs) noexcept { return WaitFor(s, POLLIN, timeoutMs); }
int WaitWritable(SocketHandle s, int timeoutMs) noexcept { return WaitFor(s, POLLOUT, timeoutMs); }

long SendTo(SocketHandle s, const void* pData, size_t len, uint32_t u32IPAddr, uint16_t u16Port) noexcept {
    sockaddr_in a = MakeAddress(u32IPAddr, u16Port);
    ssize_t r;
    do {
        r = ::sendto(s, pData, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? Fail(-1L) : static_cast<long>(r);
}

long ReceiveFrom(SocketHandle s, void* pData, size_t len, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept {
    sockaddr_storage ss{};
    socklen_t alen = sizeof ss;
    ssize_t r;
    do {
        r = ::recvfrom(s, pData, len, 0, reinterpret_cast<sockaddr*>(&ss), &alen);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(-1L);
    ReadAddressOrZero(ss, alen, pu32IPAddr, pu16Port);
    return static_cast<long>(r);
}

int WaitReadableTimeval(SocketHandle s, long seconds, long microseconds) noexcept {
    if (s < 0 || s >= FD_SETSIZE) {
        SetLastSocketError(cuWSAENOTSOCK);
        return -1;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{seconds, microseconds};
    int n = ::select(s + 1, &set, nullptr, nullptr, &tv);
    if (n < 0) return Fail(-1);
    return n > 0 ? 1 : 0;
}

bool ParseIPv4Text(const char* pszText, uint32_t* pu32IPAddr) noexcept {
    in_addr a{};
    if (::inet_aton(pszText, &a) == 0) return false;
    *pu32IPAddr = a.s_addr;
    return true;
}

}  // namespace platform
