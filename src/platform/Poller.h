// Readiness poller: one wait for many sockets, for event-driven servers.
//
// Each registered socket carries a caller's token and an interest set (read,
// write, peer closed). Wait returns the sockets that are ready; readiness is
// level-triggered, so a socket stays ready until the caller has read or
// written enough, and a caller that cannot act now must drop the interest.
// An error or a hang-up is always reported, even with no interest. Wake,
// callable from any thread, ends a Wait in progress (or the next one) early.
//
// Ownership: the poller owns its own handles (closed by the destructor); it
// never owns or closes the registered sockets, which must be removed before
// they are closed. Only Wake is thread-safe; the rest belongs to the thread
// that waits. Nothing throws: failures return false / -1 with the last
// socket error set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Socket.h"

namespace platform {

enum : uint32_t {
    cuPollRead = 1,        // data (or end of data) to read, or a connection to accept
    cuPollWrite = 2,       // room to write
    cuPollPeerClosed = 4,  // the peer has shut its sending direction down
    cuPollFailed = 8,      // reported only: an error or a hang-up on the socket
};

struct CPollEvent {
    uint64_t u64Token;
    uint32_t uEvents;  // cuPoll* bits
};

class CPoller {
public:
    CPoller() noexcept;
    ~CPoller();
    CPoller(const CPoller&) = delete;
    CPoller& operator=(const CPoller&) = delete;

    // False when the system refused the poller or its wake-up handle.
    bool IsValid() const noexcept;

    bool Add(SocketHandle s, uint32_t uInterest, uint64_t u64Token) noexcept;
    bool Modify(SocketHandle s, uint32_t uInterest, uint64_t u64Token) noexcept;
    bool Remove(SocketHandle s) noexcept;

    // Waits up to timeoutMs (< 0: without limit) for ready sockets; fills at
    // most maxEvents entries. Returns their number (0 on timeout or wake-up)
    // or -1 on failure.
    int Wait(CPollEvent* pEvents, int maxEvents, int timeoutMs) noexcept;

    // Ends the current or next Wait early.
    void Wake() noexcept;

private:
    struct CRegistry;  // the registered sockets, where the system keeps no poll set

    int m_Poll = -1;
    int m_Wake = -1;
    CRegistry* m_pRegistry = nullptr;
};

// Raises the process's open-descriptor limit as far as it is allowed to go
// and returns the limit now in force (how many sockets and files the process
// may hold at once). Where the system sets no such limit (Windows), nothing
// changes and a fixed budget is returned.
uint32_t RaiseOpenFileLimit() noexcept;

}  // namespace platform
