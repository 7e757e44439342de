#include "updater/app/CDownloadRateLimiter.h"

#include <thread>

namespace updater {

CDownloadRateLimiter::CDownloadRateLimiter(uint64_t u64BytesPerSecond, Clock clock, Sleep sleep)
    : m_u64BytesPerSecond(u64BytesPerSecond), m_Clock(std::move(clock)), m_Sleep(std::move(sleep)) {
    if (!m_Clock) m_Clock = [] { return std::chrono::steady_clock::now(); };
    if (!m_Sleep) m_Sleep = [](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); };
}

void CDownloadRateLimiter::Account(uint64_t u64Bytes) {
    if (m_u64BytesPerSecond == 0 || u64Bytes == 0) return;
    if (!m_bStarted) {
        // The clock starts with the first delivery: the time before it was
        // spent connecting, not downloading.
        m_bStarted = true;
        m_Start = m_Clock();
    }
    m_u64Bytes += u64Bytes;
    // When the bytes so far may be done at the limit, in microseconds since
    // the start; long double keeps the product of two large counts exact
    // enough and free of overflow.
    const long double dueUs = (long double)m_u64Bytes * 1e6L / (long double)m_u64BytesPerSecond;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(m_Clock() - m_Start);
    if (dueUs > (long double)elapsed.count())
        m_Sleep(std::chrono::microseconds((int64_t)(dueUs - (long double)elapsed.count())));
}

}  // namespace updater
