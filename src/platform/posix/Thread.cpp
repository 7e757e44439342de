#include "platform/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Linux keeps a niceness per thread (new threads inherit their creator's).
// The levels move it by these steps; one niceness step is roughly a 10%
// change in CPU share, so five steps are a clear but not starving change.
int NicenessDelta(uint32_t level, bool& known) {
    known = true;
    switch (level) {
        case eThreadPriorityBelowNormal: return 5;
        case eThreadPriorityNormal: return 0;
        case eThreadPriorityAboveNormal: return -5;
        case eThreadPriorityHighest: return -10;
        default: known = false; return 0;
    }
}

}  // namespace

void SetCurrentThreadName(const std::string& name) noexcept {
    char buffer[16];  // the kernel keeps 15 bytes and a terminator
    size_t n = name.copy(buffer, sizeof buffer - 1);
    buffer[n] = '\0';
    pthread_setname_np(pthread_self(), buffer);
}

std::string GetCurrentThreadSystemName() {
    char buffer[16] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return std::string();
    return buffer;
}

bool SetCurrentThreadPriority(uint32_t level) noexcept {
    bool known = false;
    int delta = NicenessDelta(level, known);
    if (!known) return false;
    if (delta == 0) return true;
    int current = GetCurrentThreadNiceness();
    int wanted = current + delta;
    if (wanted < -20) wanted = -20;
    if (wanted > 19) wanted = 19;
    // Lowering niceness needs CAP_SYS_NICE or a matching RLIMIT_NICE; the
    // refusal leaves the thread where it was.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadSystemId()), wanted) == 0;
}

int GetCurrentThreadNiceness() noexcept {
    int saved = errno;
    errno = 0;
    int value = getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadSystemId()));
    if (value == -1 && errno != 0) value = 0;
    errno = saved;
    return value;
}

uint64_t GetCurrentThreadSystemId() noexcept {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

}  // namespace platform
