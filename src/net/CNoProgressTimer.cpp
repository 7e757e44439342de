/*
 * Keeps the two process-wide timeouts in atomics, so any thread can set or read them without a
 * lock. It also implements the per-operation timer, which reads a timeout once when it is made. A
 * timer holds that timeout and a steady-clock deadline. Progress pushes the deadline a full
 * timeout into the future, and RemainingMs reports what is left for the next wait.
 */
#include "net/CNoProgressTimer.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "platform/Socket.h"

namespace common {

namespace {

// Both start at their defaults, so reads before any Set call return 60000 and 10000 ms.
std::atomic<int64_t> s_i64TimeoutMs{cDefaultNetworkNoProgressTimeout.count()};
std::atomic<int64_t> s_i64ConnectTimeoutMs{cDefaultNetworkConnectTimeout.count()};

}  // namespace

void SetNetworkNoProgressTimeout(std::chrono::milliseconds timeout) noexcept {
    // Values of zero or below are replaced, e.g. Set(0 ms) stores 60000.
    s_i64TimeoutMs.store(timeout.count() > 0 ? static_cast<int64_t>(timeout.count())
                                             : static_cast<int64_t>(cDefaultNetworkNoProgressTimeout.count()));
}

std::chrono::milliseconds GetNetworkNoProgressTimeout() noexcept {
    return std::chrono::milliseconds(s_i64TimeoutMs.load());
}

void SetNetworkConnectTimeout(std::chrono::milliseconds timeout) noexcept {
    s_i64ConnectTimeoutMs.store(timeout.count() > 0 ? static_cast<int64_t>(timeout.count())
                                                    : static_cast<int64_t>(cDefaultNetworkConnectTimeout.count()));
}

std::chrono::milliseconds GetNetworkConnectTimeout() noexcept {
    return std::chrono::milliseconds(s_i64ConnectTimeoutMs.load());
}

void SetLastSocketErrorTimedOut() noexcept { platform::SetLastSocketError(platform::cuWSAETIMEDOUT); }

CNoProgressTimer::CNoProgressTimer() noexcept : CNoProgressTimer(GetNetworkNoProgressTimeout()) {}

CNoProgressTimer::CNoProgressTimer(std::chrono::milliseconds timeout) noexcept
    : m_Timeout(timeout), m_Deadline(std::chrono::steady_clock::now() + timeout) {}

CNoProgressTimer CNoProgressTimer::ForConnect() noexcept {
    // With the defaults this is min(10000, 60000) = 10000 ms; a no-progress setting of 5000 ms
    // makes it 5000.
    return CNoProgressTimer(std::min(GetNetworkConnectTimeout(), GetNetworkNoProgressTimeout()));
}

// The steady clock is used so that changes to the wall clock do not move the deadline.
void CNoProgressTimer::Progress() noexcept { m_Deadline = std::chrono::steady_clock::now() + m_Timeout; }

int CNoProgressTimer::RemainingMs() const noexcept {
    auto left = m_Deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounding up means 0.3 ms left gives 1, so a caller that waits that long never wakes up
    // before the deadline; values beyond INT_MAX are capped.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace common
