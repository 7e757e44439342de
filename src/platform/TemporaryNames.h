// The names that CReplaceFile, CMappedFile::CreateNew and
// CInstallDirectory::SetAside give the files they leave beside a target for a
// while: "<name>.<pid>.<n>.<random><tail>", and whether the process of such
// a name is gone. Shared by the backends; each backend supplies the three
// functions at the end.
#pragma once

#include <string>

namespace platform::detail {

// ".<pid>.<n>.<random><tail>": unique in this process (n counts) and unlikely
// in another (the random part); an exclusive create catches the rest.
std::string UniqueSuffix(const char* tail);
// Whether name (one component) ends in ".<pid>.<n>.<8 hex digits><tail>"
// after a non-empty name, with the pid of no running process (never this
// process's own).
bool IsNameOfDeadProcess(const std::string& name, const char* tail);

// True only when certainly no process has the id (a process of another user
// counts as running); never for this process or pid 0.
bool IsProcessGone(unsigned long pid) noexcept;

// What each backend supplies:
// This process's id.
unsigned long OwnProcessId() noexcept;
// False only when the system says for certain that no process has the id.
bool ProcessExists(unsigned long pid) noexcept;
// Whether CReplaceFile may leave a replaced file under a ".old" name beside
// its target (Windows, which cannot replace a running program), so that
// RemoveStaleTemporaries sweeps those too.
bool LeavesReplacedFilesAside() noexcept;

}  // namespace platform::detail

namespace platform {

// This process's id (for pid files).
inline unsigned long CurrentProcessId() noexcept { return detail::OwnProcessId(); }

}  // namespace platform
