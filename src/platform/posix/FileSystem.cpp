/*
 * Implements the platform file helpers with POSIX calls. Most failures are stored as a Win32 code
 * through the shared last-error slot (via Fail or SetLastErrorFromErrno) and signalled by false or
 * nullopt; the access, seek and size helpers instead return the errno value itself. The attribute
 * functions translate between stat mode bits and the cu* attribute flags: directory, read-only
 * when no write bit is set, and hidden for dot names. No function keeps state between calls; the
 * two stream helpers act on an open FILE and move its position.
 */
#include "platform/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/Win32Error.h"
#include "platform/LastError.h"

namespace platform {

namespace {
// Converts the errno value, stores it as the last error and returns false, so callers can end with
// return Fail(errno).
bool Fail(int error) {
    common::SetLastWin32Error(Win32ErrorFromErrno(error));
    return false;
}

// Returns the text after the last slash, or the whole path when there is none; "a/b/" gives an
// empty name.
std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::optional<uint32_t> GetFileAttributes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= cuFileAttributeDirectory;
    // Read-only whenever no write bit is set for owner, group or others: 0444 counts as read-only,
    // 0644 does not.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= cuFileAttributeReadOnly;
    std::string name = BaseName(path);
    // "." and ".." are excluded so that paths naming them are not marked hidden;
    // "/home/u/.profile" gets Hidden.
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= cuFileAttributeHidden;
    // A writable, visible regular file reports Archive, and a directory always has its Directory
    // bit, so an existing path never yields 0.
    if (attributes == 0) attributes = S_ISDIR(st.st_mode) ? cuFileAttributeDirectory : cuFileAttributeArchive;
    return attributes;
}

bool SetFileAttributes(const std::string& path, uint32_t attributes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(errno);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    mode_t mode = st.st_mode & 07777;
    // Read-only strips every write bit. Clearing read-only restores only the owner's write bit,
    // and only when no write bit is set: 0444 becomes 0644, while 0664 is left as it is.
    if (attributes & cuFileAttributeReadOnly) mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) mode |= S_IWUSR;
    // chmod runs only when the bits actually change, so an unchanged request never needs
    // permission to chmod.
    if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) return Fail(errno);
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

std::optional<CFileStamp> FileStamp(const std::string& path) {
    struct stat st {};
    // lstat, so a symbolic link is stamped by its own inode and time, not its target's.
    if (::lstat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    CFileStamp stamp;
    stamp.uId = static_cast<uint64_t>(st.st_ino);
    // Seconds and nanoseconds are combined into one count: 2 s plus 5 ns gives 2000000005.
    stamp.i64ModifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

bool DeleteFile(const std::string& path) {
    struct stat st {};
    // lstat, so a link to a directory is unlinked itself; only a real directory is refused, with
    // EISDIR.
    if (::lstat(path.c_str(), &st) != 0) return Fail(errno);
    if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
    if (::unlink(path.c_str()) != 0) return Fail(errno);
    return true;
}

bool RemoveDirectoryTree(const std::string& path) {
    std::error_code ec;
    // remove_all reports no error for a path that does not exist, so a missing tree counts as
    // removed.
    std::filesystem::remove_all(path, ec);
    if (ec) return Fail(ec.value());
    return true;
}

bool CreateDirectories(const std::string& path) {
    // An empty path succeeds without creating anything.
    if (path.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Fail(ec.value());
    return true;
}

bool CreateDirectories(const std::string& path, uint32_t mode) {
    if (path.empty()) return true;
    std::string::size_type end = 0;
    while (end != std::string::npos) {
        // Walks each prefix up to the next slash: "/a/b" tries "/a" and then "/a/b", and "a/b"
        // tries "a" and then "a/b". The search starts past the current slash, so each slash ends
        // exactly one prefix.
        end = path.find('/', end + 1);
        std::string part = path.substr(0, end);
        if (part.empty() || part == "/") continue;
        // mkdir succeeds only for a newly made directory, and only that directory then gets the
        // exact mode; existing ones keep their bits.
        if (::mkdir(part.c_str(), static_cast<mode_t>(mode & 07777)) == 0) {
            // mkdir applies the umask; the caller asked for these exact bits.
            if (::chmod(part.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return Fail(errno);
        } else if (errno != EEXIST) {
            return Fail(errno);
        } else if (!IsDirectory(part)) {
            return Fail(ENOTDIR);
        }
    }
    return true;
}

bool SetPermissions(const std::string& path, uint32_t mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return Fail(errno);
    return true;
}

bool RenameFile(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(errno);
    return true;
}

int ReadWriteAccessError(const std::string& path) {
    // access checks with the real user and group IDs. The result is 0 or the errno value, and the
    // last error is not set.
    if (::access(path.c_str(), R_OK | W_OK) == 0) return 0;
    return errno;
}

int ReadAccessError(const std::string& path) {
    if (::access(path.c_str(), R_OK) == 0) return 0;
    return errno;
}

bool CanCreateFilesIn(const std::string& directory) {
    // Creating entries needs both write and search permission on the directory.
    return IsDirectory(directory) && ::access(directory.c_str(), W_OK | X_OK) == 0;
}

int SeekStream(std::FILE* pFile, uint64_t uOffset) {
    // An offset above the largest off_t would turn negative when cast, so it is refused with
    // EOVERFLOW before fseeko runs.
    if (uOffset > uint64_t(std::numeric_limits<off_t>::max())) return EOVERFLOW;
    return ::fseeko(pFile, off_t(uOffset), SEEK_SET) == 0 ? 0 : errno;
}

int StreamFileSize(std::FILE* pFile, uint64_t& uSize) {
    // Leaves the stream at its end; a caller that reads afterwards must seek back first.
    if (::fseeko(pFile, 0, SEEK_END) != 0) return errno;
    const off_t end = ::ftello(pFile);
    if (end < 0) return errno;
    uSize = uint64_t(end);
    return 0;
}

}  // namespace platform
