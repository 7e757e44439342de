// The process calls behind the temporary names on POSIX (see
// TemporaryNames.h).
#include "platform/TemporaryNames.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform::detail {

unsigned long OwnProcessId() noexcept { return static_cast<unsigned long>(::getpid()); }

bool ProcessExists(unsigned long pid) noexcept {
    // EPERM: the process exists but belongs to someone else.
    return !(pid <= 0x7FFFFFFFul && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

bool LeavesReplacedFilesAside() noexcept { return false; }

}  // namespace platform::detail
