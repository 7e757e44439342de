// The process calls behind the temporary names on Windows (see
// TemporaryNames.h).
#include "platform/TemporaryNames.h"

#include "platform/win32/Handles.h"

namespace platform::detail {

using win32::CHandle;

unsigned long OwnProcessId() noexcept { return ::GetCurrentProcessId(); }

bool ProcessExists(unsigned long pid) noexcept {
    CHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid)));
    // An id that names no process is an invalid parameter; one of another
    // user's processes is access denied (running).
    if (!process.Valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    // Still known because a handle keeps it, but finished.
    return ::WaitForSingleObject(process.Get(), 0) != WAIT_OBJECT_0;
}

// A running program or a loaded library cannot be replaced, only renamed.
bool LeavesReplacedFilesAside() noexcept { return true; }

}  // namespace platform::detail
