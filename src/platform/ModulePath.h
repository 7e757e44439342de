// Where the library and its host live on disk.
#pragma once

#include <string>

namespace platform {

// Full path of the shared object (or executable) that contains this code.
std::string ModuleFileName();
// Directory of ModuleFileName(), without a trailing separator.
std::string ModuleDirectory();
// Directory of the running executable, without a trailing separator.
std::string ExecutableDirectory();
// The process's current directory.
std::string CurrentDirectory();

// Directory part of a path ("." when it has none), without a trailing
// separator except for a root ("/", on Windows also "\" and "C:\"); on
// Windows "\" separates as well as "/".
std::string DirectoryOf(const std::string& path);

}  // namespace platform
