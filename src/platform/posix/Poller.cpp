/*
 * Wraps epoll for socket readiness. Sockets are registered with a caller's 64-bit token and an
 * interest mask, and Wait turns kernel events back into those tokens and portable flags. At
 * construction an eventfd is registered under a reserved token, so that Wake from another thread
 * ends a Wait early. Wait drains that eventfd and never reports it to callers. RaiseOpenFileLimit
 * lifts the soft descriptor limit toward the hard one.
 */
#include "platform/Poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// A token no caller uses: the wake-up handle's.
constexpr uint64_t cu64WakeToken = ~uint64_t(0);

uint32_t EpollEventsOf(uint32_t uInterest) noexcept {
    uint32_t e = 0;
    if (uInterest & cuPollRead) e |= EPOLLIN;
    if (uInterest & cuPollWrite) e |= EPOLLOUT;
    if (uInterest & cuPollPeerClosed) e |= EPOLLRDHUP;
    return e;
}

bool Control(int poll, int op, SocketHandle s, uint32_t uInterest, uint64_t u64Token) noexcept {
    epoll_event e{};
    e.events = EpollEventsOf(uInterest);
    e.data.u64 = u64Token;
    if (::epoll_ctl(poll, op, s, &e) != 0) {
        SetLastSocketError(SocketErrorFromErrno(errno));
        return false;
    }
    return true;
}

}  // namespace

CPoller::CPoller() noexcept {
    m_Poll = ::epoll_create1(EPOLL_CLOEXEC);
    m_Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_Poll >= 0 && m_Wake >= 0) Control(m_Poll, EPOLL_CTL_ADD, m_Wake, cuPollRead, cu64WakeToken);
}

CPoller::~CPoller() {
    if (m_Wake >= 0) ::close(m_Wake);
    if (m_Poll >= 0) ::close(m_Poll);
}

bool CPoller::IsValid() const noexcept { return m_Poll >= 0 && m_Wake >= 0; }

bool CPoller::Add(SocketHandle s, uint32_t uInterest, uint64_t u64Token) noexcept {
    return Control(m_Poll, EPOLL_CTL_ADD, s, uInterest, u64Token);
}

bool CPoller::Modify(SocketHandle s, uint32_t uInterest, uint64_t u64Token) noexcept {
    return Control(m_Poll, EPOLL_CTL_MOD, s, uInterest, u64Token);
}

bool CPoller::Remove(SocketHandle s) noexcept {
    epoll_event e{};
    if (::epoll_ctl(m_Poll, EPOLL_CTL_DEL, s, &e) != 0) {
        SetLastSocketError(SocketErrorFromErrno(errno));
        return false;
    }
    return true;
}

int CPoller::Wait(CPollEvent* pEvents, int maxEvents, int timeoutMs) noexcept {
    constexpr int cnBatch = 256;
    epoll_event ready[cnBatch];
    // At most cnBatch events are taken per call. Handles still ready show up again in the next
    // Wait, because EpollEventsOf never sets EPOLLET, so epoll stays level-triggered.
    if (maxEvents > cnBatch) maxEvents = cnBatch;
    int n = ::epoll_wait(m_Poll, ready, maxEvents, timeoutMs);
    if (n < 0) {
        // A signal that interrupts the wait counts as a timeout with no events, not as a failure.
        if (errno == EINTR) return 0;
        SetLastSocketError(SocketErrorFromErrno(errno));
        return -1;
    }
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.u64 == cu64WakeToken) {
            uint64_t value = 0;
            // The eventfd is non-blocking, so this loop ends with EAGAIN once the counter is
            // cleared.
            while (::read(m_Wake, &value, sizeof value) > 0) {
            }
            continue;
        }
        uint32_t e = ready[i].events, u = 0;
        if (e & EPOLLIN) u |= cuPollRead;
        if (e & EPOLLOUT) u |= cuPollWrite;
        if (e & EPOLLRDHUP) u |= cuPollPeerClosed;
        // Epoll reports error and hang-up even when they were not asked for, so they map to
        // cuPollFailed for any registered socket.
        if (e & (EPOLLERR | EPOLLHUP)) u |= cuPollFailed;
        pEvents[count++] = CPollEvent{ready[i].data.u64, u};
    }
    return count;
}

void CPoller::Wake() noexcept {
    uint64_t one = 1;
    // A full counter already means a pending wake-up.
    [[maybe_unused]] ssize_t r = ::write(m_Wake, &one, sizeof one);
}

uint32_t RaiseOpenFileLimit() noexcept {
    rlimit limit{};
    // If the limit cannot be read, nothing is raised and 1024 is reported.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    // An unlimited hard limit still has the kernel's nr_open behind it.
    rlim_t target = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
    if (limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // The result is clamped to 32 bits: a limit of 2^33 is returned as 0xFFFFFFFF.
    return limit.rlim_cur > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(limit.rlim_cur);
}

}  // namespace platform
