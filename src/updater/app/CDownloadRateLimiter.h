// Keeps the average download rate at or below a limit by sleeping after the
// bytes that exceed it: each call accounts bytes just received and, when they
// arrived sooner than the limit allows since the limiter started, sleeps the
// difference. A limit of 0 never sleeps. Not thread-safe; one per download.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace updater {

class CDownloadRateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::microseconds)>;

    // Clock and sleep default to the steady clock and the thread's sleep.
    explicit CDownloadRateLimiter(uint64_t u64BytesPerSecond, Clock clock = {}, Sleep sleep = {});

    void Account(uint64_t u64Bytes);

    uint64_t GetLimit() const noexcept { return m_u64BytesPerSecond; }

private:
    uint64_t m_u64BytesPerSecond;
    Clock m_Clock;
    Sleep m_Sleep;
    bool m_bStarted = false;
    std::chrono::steady_clock::time_point m_Start{};
    uint64_t m_u64Bytes = 0;
};

}  // namespace updater
