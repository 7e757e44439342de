// The limits on how long a network operation may make no progress.
//
// Every send and receive of the socket operations fails once it has moved no
// byte for the process-wide no-progress timeout. Every connect (of the socket
// operations and of the commands that run their own connect loops) fails
// once it has not completed within the connect timeout, or the no-progress
// timeout when that is shorter: a silent host (no answer at all, packets
// dropped) costs a caller that long per server and no more. Either failure
// is a network failure like a broken connection: the operation's usual
// CNetworkException subclass carrying WinSock 10060 "Connection timed out",
// so callers that move on to the next server on a network failure (a refused
// connect, a reset) do so on a silent one too. Progress restarts the
// no-progress clock: a slow transfer that keeps moving never times out.
//
// The timeouts are process-wide values that any thread may change at any
// time; an operation reads them once, when its timer is made. This layer does
// not read the configuration: the layer that does sets the values here.
#pragma once

#include <chrono>

namespace common {

inline constexpr std::chrono::milliseconds cDefaultNetworkNoProgressTimeout{60000};
inline constexpr std::chrono::milliseconds cDefaultNetworkConnectTimeout{10000};

// Sets the process-wide timeout. Zero or a negative value restores the
// default: there is no "wait forever".
void SetNetworkNoProgressTimeout(std::chrono::milliseconds timeout) noexcept;
std::chrono::milliseconds GetNetworkNoProgressTimeout() noexcept;
// The same for the connect timeout.
void SetNetworkConnectTimeout(std::chrono::milliseconds timeout) noexcept;
std::chrono::milliseconds GetNetworkConnectTimeout() noexcept;

// Sets the calling thread's last socket error to "Connection timed out"
// (10060), for the exception built right after it.
void SetLastSocketErrorTimedOut() noexcept;

// The time one operation has left since its last progress. Not thread-safe:
// one operation, one thread.
class CNoProgressTimer {
public:
    // Reads the process-wide timeout and starts the clock.
    CNoProgressTimer() noexcept;
    explicit CNoProgressTimer(std::chrono::milliseconds timeout) noexcept;
    // The timer of one connect: the connect timeout, or the no-progress
    // timeout when that is shorter.
    static CNoProgressTimer ForConnect() noexcept;

    // Something moved: the full timeout is available again.
    void Progress() noexcept;
    // Whole milliseconds left (rounded up, so a wait of that long ends at or
    // after the deadline); 0 once the timeout has passed.
    int RemainingMs() const noexcept;
    bool Expired() const noexcept { return RemainingMs() == 0; }

private:
    std::chrono::milliseconds m_Timeout;
    std::chrono::steady_clock::time_point m_Deadline;
};

}  // namespace common
