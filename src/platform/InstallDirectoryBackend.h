// The system calls behind the directory walk of CInstallDirectory, as each
// backend provides them. Used by InstallDirectory.cpp only, which adds what
// every system shares: the walk from the root one component at a time, the
// creation of missing directories on the way, and the sweep of stale
// temporary files. Functions returning int give 0 or a C library error
// number.
#pragma once

#include <string>
#include <vector>

#include "platform/NativeHandle.h"

namespace platform::detail {

// Splits a name in the normal form (see InstallDirectory.h) into its
// components; false for anything else (on Windows also for a component
// holding ':' or ending in '.' or ' '). "" gives no components.
bool SplitInstallName(const std::string& name, std::vector<std::string>& components);

// Opens the root of an installation ("" is the current directory).
int OpenInstallRoot(const std::string& root, CNativeHandle& dir);

// A new handle of the directory dir, where a walk starts.
int ReopenDirectory(NativeHandle dir, CNativeHandle& out);

// Opens component below dir as a directory, never through a link: ELOOP for
// a link, ENOTDIR for another non-directory.
int OpenDirectoryComponent(NativeHandle dir, const std::string& component, CNativeHandle& out);

// The same, creating the directory first when nothing is at the name;
// bCreated says whether this call made it (even when the open then failed).
int OpenOrCreateDirectoryComponent(NativeHandle dir, const std::string& component, CNativeHandle& out,
                                   bool& bCreated);

}  // namespace platform::detail
