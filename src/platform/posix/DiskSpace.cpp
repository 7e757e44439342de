#include "platform/DiskSpace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/LastError.h"

namespace platform {

std::optional<CFileSystemSpace> GetFileSystemSpace(const std::string& path) {
    struct statvfs fs {};
    struct stat st {};
    if (::statvfs(path.c_str(), &fs) != 0 || ::stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    CFileSystemSpace space;
    // f_bavail: what a process without reserved-block rights may still use.
    space.u64FreeBytes = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
    // The device number names the file system (f_fsid may be 0 on some).
    space.u64FileSystemId = uint64_t(st.st_dev);
    return space;
}

bool SyncFileSystem(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    bool bOk = ::syncfs(fd) == 0;
    if (!bOk) SetLastErrorFromErrno();
    ::close(fd);
    return bOk;
}

}  // namespace platform
