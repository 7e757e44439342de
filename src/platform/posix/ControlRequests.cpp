/*
 * Blocks SIGTERM, SIGINT and SIGHUP on the constructing thread so that they stay pending until
 * Wait takes them with sigtimedwait, instead of running handlers. The destructor restores the mask
 * saved at construction.
 */
#include "platform/ControlRequests.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <pthread.h>

namespace platform {
namespace {

sigset_t RequestSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

CControlRequests::CControlRequests() noexcept {
    // The saved mask is kept as raw bytes in m_SavedMask, so sigset_t must fit in it.
    static_assert(sizeof(sigset_t) <= sizeof m_SavedMask, "the saved mask does not fit");
    sigset_t set = RequestSignals();
    sigset_t saved;
    sigemptyset(&saved);
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    std::memcpy(m_SavedMask, &saved, sizeof saved);
}

CControlRequests::~CControlRequests() {
    sigset_t saved;
    std::memcpy(&saved, m_SavedMask, sizeof saved);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

EControlRequest CControlRequests::Wait(int timeoutMs, std::string* pName) noexcept {
    const sigset_t set = RequestSignals();
    // Example: 2500 ms gives 2 seconds and 500,000,000 nanoseconds.
    timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    int signal = -1;
    do {
        signal = sigtimedwait(&set, nullptr, &timeout);
    } while (signal < 0 && errno == EINTR);
    // A timeout or any other failure reports no request.
    if (signal < 0) return EControlRequest::eNone;
    if (pName) *pName = signal == SIGHUP ? "SIGHUP" : signal == SIGINT ? "SIGINT" : "SIGTERM";
    // SIGHUP asks for a reload; SIGINT and SIGTERM both ask for a stop.
    return signal == SIGHUP ? EControlRequest::eReload : EControlRequest::eStop;
}

}  // namespace platform
