// File helpers with Windows-style attributes and last errors.
//
// Attributes: on Windows the file's own. On POSIX read-only maps to the
// absence of write permission (setting it clears every write bit, clearing
// it gives the owner write permission back) and directory comes from the
// file type; hidden has no counterpart there: it is reported for names that
// start with "." and ignored when set. Failures return false (or nullopt)
// and set the thread's last error (core/Win32Error.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

enum : uint32_t {
    cuFileAttributeReadOnly = 0x01,
    cuFileAttributeHidden = 0x02,
    cuFileAttributeDirectory = 0x10,
    cuFileAttributeArchive = 0x20,
    cuFileAttributeNormal = 0x80,
};

std::optional<uint32_t> GetFileAttributes(const std::string& path);
bool SetFileAttributes(const std::string& path, uint32_t attributes);

bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Size of a regular file; nullopt when it does not exist or cannot be read.
std::optional<uint64_t> FileSize(const std::string& path);
// What tells whether the file at a path was put in place anew or written
// since an earlier look, a link at the path not followed: a number naming the
// file itself rather than its name (the inode number on POSIX, the file index
// of the volume on Windows; a file renamed keeps it, a file written anew
// under the same name gets another one while the old one still exists) and
// its last write time at the system's full resolution (nanoseconds since the
// epoch on POSIX, 100-nanosecond units since 1601 on Windows, counted in
// nanoseconds). nullopt when the path cannot be looked at.
struct CFileStamp {
    uint64_t uId = 0;
    int64_t i64ModifiedNs = 0;
    bool operator==(const CFileStamp& other) const noexcept {
        return uId == other.uId && i64ModifiedNs == other.i64ModifiedNs;
    }
    bool operator!=(const CFileStamp& other) const noexcept { return !(*this == other); }
};
std::optional<CFileStamp> FileStamp(const std::string& path);
bool DeleteFile(const std::string& path);
bool RemoveDirectoryTree(const std::string& path);
// Creates every missing directory of the path.
bool CreateDirectories(const std::string& path);
// Same, giving each directory it creates exactly the permission bits mode
// (whatever the umask); directories that exist keep theirs. Windows has no
// permission bits: new directories inherit their parent's access rules.
bool CreateDirectories(const std::string& path, uint32_t mode);
// Sets the permission bits (mode & 07777) of a file or directory. On
// Windows a file without the owner's write bit becomes read-only.
bool SetPermissions(const std::string& path, uint32_t mode);
// Replaces to with from in one step (both on the same file system).
bool RenameFile(const std::string& from, const std::string& to);

// Error number for "exists but is not a regular file" (a FIFO, a device, a
// socket), so that callers can say so instead of blocking on it.
inline constexpr int ciNotARegularFile = -1;

// Opens an existing regular file for binary reading (a link in the path is
// followed). The open never blocks, so a FIFO or device given as a file does
// not hang the caller: the type is checked on the open file and anything but
// a regular file fails, with EISDIR for a directory and
// ciNotARegularFile for the rest. Returns null
// with error set on failure; the caller closes the stream.
std::FILE* OpenRegularFileForReading(const std::string& path, int& error);
// Moves a stream to a byte offset from the start, and gives the size of the
// file under a stream (leaving the position at the end); both with 64-bit
// offsets wherever the C library's own calls take a 32-bit long. 0, or the
// C library's error number.
int SeekStream(std::FILE* pFile, uint64_t uOffset);
int StreamFileSize(std::FILE* pFile, uint64_t& uSize);
// Text for an error of OpenRegularFileForReading or
// CInstallDirectory::OpenRegularFile: "not a regular file", "it is a
// directory", "it is a symbolic link", else the C library's text.
std::string RegularFileErrorText(int error);

// 0 when the path exists and the process may read and write it, else the C
// library error number that says why not (ENOENT when it does not exist).
int ReadWriteAccessError(const std::string& path);
// Same test as ReadWriteAccessError, for reading alone.
int ReadAccessError(const std::string& path);
// True when the process may create files in the directory (write and search
// permission on a writable file system).
bool CanCreateFilesIn(const std::string& directory);

}  // namespace platform
