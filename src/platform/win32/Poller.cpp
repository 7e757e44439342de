#include "platform/Poller.h"

#include <new>
#include <unordered_map>
#include <vector>

#include "platform/win32/SocketUtil.h"

namespace platform {

using socketutil::RecordSocketError;
using socketutil::ToSocket;

// WSAPoll keeps no registration: the poller holds the sockets, their
// interests and what it has learnt about them, and hands WSAPoll a fresh
// array for every wait.
struct CPoller::CRegistry {
    struct CEntry {
        SOCKET s;
        uint32_t uInterest;
        uint64_t u64Token;
        bool bHungUp;  // the peer's end of the data (or a reset) was seen: final
        bool bFailed;  // an error was seen: reported on every wait until removed
    };
    std::vector<CEntry> entries;
    std::unordered_map<SOCKET, size_t> index;
    // Rebuilt by each Wait: the wake-up socket first, then the polled entries.
    std::vector<WSAPOLLFD> fds;
    std::vector<int> slotOf;  // slot in fds of each entry, -1 when not polled
    // Where the next report starts, so a full batch does not starve the rest.
    size_t uNext = 0;
};

namespace {

constexpr uint32_t cuReportedOnHangUp = cuPollRead | cuPollPeerClosed;

SHORT PollEventsOf(uint32_t uInterest) noexcept {
    SHORT e = 0;
    // The peer's end of data has no flag of its own: WSAPoll reports a
    // hang-up whatever was asked.
    if (uInterest & cuPollRead) e |= POLLRDNORM;
    if (uInterest & cuPollWrite) e |= POLLWRNORM;
    return e;
}

bool IsSocket(SOCKET s) noexcept {
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) return true;
    RecordSocketError();
    return false;
}

void Drain(SOCKET s) noexcept {
    char buffer[64];
    while (::recv(s, buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace

CPoller::CPoller() noexcept {
    m_pRegistry = new (std::nothrow) CRegistry;
    // Wake-ups are datagrams a non-blocking loopback UDP socket sends to itself.
    SocketHandle s = CreateUdpSocket();
    if (s == cInvalidSocket) return;
    const uint32_t u32Loopback = htonl(INADDR_LOOPBACK);
    uint16_t u16Port = 0;
    if (!Bind(s, u32Loopback, 0) || !GetLocalAddress(s, nullptr, &u16Port) || Connect(s, u32Loopback, u16Port) != 0 ||
        !SetNonBlocking(s, true)) {
        const uint32_t code = GetLastSocketError();
        CloseSocket(s);
        SetLastSocketError(code);
        return;
    }
    m_Wake = s;
}

CPoller::~CPoller() {
    if (m_Wake != cInvalidSocket) CloseSocket(m_Wake);
    delete m_pRegistry;
}

bool CPoller::IsValid() const noexcept { return m_pRegistry != nullptr && m_Wake != cInvalidSocket; }

bool CPoller::Add(SocketHandle s, uint32_t uInterest, uint64_t u64Token) noexcept {
    CRegistry& r = *m_pRegistry;
    const SOCKET sock = ToSocket(s);
    if (!IsSocket(sock)) return false;
    if (r.index.count(sock) != 0) {
        SetLastSocketError(cuWSAEINVAL);
        return false;
    }
    try {
        r.entries.push_back(CRegistry::CEntry{sock, uInterest, u64Token, false, false});
        r.index.emplace(sock, r.entries.size() - 1);
    } catch (...) {
        if (r.entries.size() > r.index.size()) r.entries.pop_back();
        SetLastSocketError(cuWSAENOBUFS);
        return false;
    }
    return true;
}

bool CPoller::Modify(SocketHandle s, uint32_t uInterest, uint64_t u64Token) noexcept {
    CRegistry& r = *m_pRegistry;
    auto it = r.index.find(ToSocket(s));
    if (it == r.index.end()) {
        SetLastSocketError(cuWSAEINVAL);
        return false;
    }
    CRegistry::CEntry& e = r.entries[it->second];
    e.uInterest = uInterest;
    e.u64Token = u64Token;
    return true;
}

bool CPoller::Remove(SocketHandle s) noexcept {
    CRegistry& r = *m_pRegistry;
    auto it = r.index.find(ToSocket(s));
    if (it == r.index.end()) {
        SetLastSocketError(cuWSAEINVAL);
        return false;
    }
    const size_t i = it->second;
    r.index.erase(it);
    if (i + 1 != r.entries.size()) {
        r.entries[i] = r.entries.back();
        r.index[r.entries[i].s] = i;  // present already: no allocation
    }
    r.entries.pop_back();
    return true;
}

int CPoller::Wait(CPollEvent* pEvents, int maxEvents, int timeoutMs) noexcept {
    if (maxEvents <= 0) {
        SetLastSocketError(cuWSAEINVAL);
        return -1;
    }
    CRegistry& r = *m_pRegistry;
    const size_t n = r.entries.size();
    try {
        r.fds.clear();
        r.slotOf.assign(n, -1);
        r.fds.push_back(WSAPOLLFD{ToSocket(m_Wake), POLLRDNORM, 0});
        for (size_t i = 0; i < n; ++i) {
            const CRegistry::CEntry& e = r.entries[i];
            if (e.bFailed) {
                timeoutMs = 0;  // reported at once
                continue;
            }
            // After a hang-up WSAPoll returns at once every time; polled only
            // while there is interest, so an idle hung-up socket does not spin
            // (one waiting only for room to write still wakes each time).
            if (e.bHungUp && e.uInterest == 0) continue;
            r.slotOf[i] = static_cast<int>(r.fds.size());
            r.fds.push_back(WSAPOLLFD{e.s, PollEventsOf(e.uInterest), 0});
        }
    } catch (const std::bad_alloc&) {
        SetLastSocketError(cuWSAENOBUFS);
        return -1;
    }
    const int ready = ::WSAPoll(r.fds.data(), static_cast<ULONG>(r.fds.size()), timeoutMs < 0 ? -1 : timeoutMs);
    if (ready < 0) {
        // A socket closed while registered fails the whole call on some
        // systems; it is marked (POLLNVAL) and reported as failed.
        if (RecordSocketError() != WSAENOTSOCK) return -1;
        for (WSAPOLLFD& p : r.fds) p.revents &= POLLNVAL;
    }
    if (r.fds[0].revents & POLLRDNORM) Drain(r.fds[0].fd);

    int count = 0;
    for (size_t k = 0; k < n && count < maxEvents; ++k) {
        const size_t i = (r.uNext + k) % n;
        CRegistry::CEntry& e = r.entries[i];
        const SHORT revents = r.slotOf[i] < 0 ? 0 : r.fds[static_cast<size_t>(r.slotOf[i])].revents;
        if (revents & (POLLERR | POLLNVAL)) e.bFailed = true;
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) e.bHungUp = true;
        uint32_t u = 0;
        if (e.bFailed) u |= cuPollFailed | (e.uInterest & cuReportedOnHangUp);
        // The end of the peer's data is readable (a receive returns 0).
        if (revents & POLLHUP) u |= e.uInterest & cuReportedOnHangUp;
        if ((revents & (POLLRDNORM | POLLRDBAND)) && (e.uInterest & cuPollRead)) u |= cuPollRead;
        if ((revents & POLLWRNORM) && (e.uInterest & cuPollWrite)) u |= cuPollWrite;
        if (u == 0) continue;
        pEvents[count++] = CPollEvent{e.u64Token, u};
        if (count == maxEvents) r.uNext = (i + 1) % n;
    }
    return count;
}

void CPoller::Wake() noexcept {
    // A full buffer already holds a pending wake-up.
    const char one = 1;
    ::send(ToSocket(m_Wake), &one, 1, 0);
}

uint32_t RaiseOpenFileLimit() noexcept {
    // Windows sets no per-process limit on sockets; this is the budget the
    // callers plan with (memory and ports run short long before a handle
    // limit would).
    return 16384;
}

}  // namespace platform
