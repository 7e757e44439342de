// Free space of a file system and flushing a file system's written data to
// its device. Failures return nullopt / false and set the thread's last
// error (core/Win32Error.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The file system that holds a path: the bytes an unprivileged writer may
// still use, and an identifier that is equal for two paths on the same file
// system.
struct CFileSystemSpace {
    uint64_t u64FreeBytes = 0;
    uint64_t u64FileSystemId = 0;
};

// The path must exist (a file or a directory).
std::optional<CFileSystemSpace> GetFileSystemSpace(const std::string& path);

// Writes every modified file of the file system holding the path to the
// device and waits for it (after this, files written before survive a crash).
bool SyncFileSystem(const std::string& path);

}  // namespace platform
