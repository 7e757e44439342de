// The names that CReplaceFile, CMappedFile::CreateNew and
// CInstallDirectory::SetAside give the files they leave beside a target for a
// while: "<name>.<pid>.<n>.<random><tail>". Shared by the backends; each
// backend supplies the two process functions at the end.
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

// This process's id.
unsigned long OwnProcessId() noexcept;
// True only when certainly no process has the id (a process of another user
// counts as running).
bool IsProcessGone(unsigned long pid) noexcept;

}  // namespace platform::detail
