// The system calls of CReplaceFile on POSIX (see ReplaceFileBackend.h).
#include "platform/ReplaceFileBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/Descriptor.h"

namespace platform::detail {

using posix::Fd;

const char* PathSeparators() noexcept { return "/"; }

int OpenTargetDirectory(const std::string& target, CNativeHandle& dir, std::string& leaf) {
    size_t slash = target.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errno;
    dir.Reset(dirFd);
    leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    return 0;
}

bool IsRefusedLeaf(const std::string&) noexcept { return false; }

int CreateTemporaryFile(NativeHandle dir, const std::string& name, CNativeHandle& file) {
    // 0666 lets the process's umask decide, as for any new file.
    int fd = ::openat(Fd(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    file.Reset(fd);
    return 0;
}

int WriteSome(NativeHandle file, const char* p, size_t size, size_t& written) {
    for (;;) {
        ssize_t n = ::write(Fd(file), p, size);
        if (n >= 0) {
            written = size_t(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int PrepareTemporaryFile(NativeHandle dir, const std::string& leaf, NativeHandle file, bool bDurable) {
    // An existing target file keeps its permission bits (executable,
    // read-only); set-id bits are not carried over to a file this process
    // now owns. A link at the target is looked at, not followed.
    struct stat st {};
    if (::fstatat(Fd(dir), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::fchmod(Fd(file), st.st_mode & 0777) != 0)
        return errno;
#if defined(__linux__)
    // Start writing the data back now, without waiting; Commit waits for it.
    // Many files prepared one after the other then reach the device together.
    if (bDurable) ::sync_file_range(Fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return 0;
}

int FlushTemporaryFile(NativeHandle dir, const std::string& tempLeaf) {
    int fd = ::openat(Fd(dir), tempLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return error;
}

int RenameOverTarget(NativeHandle dir, const std::string& tempLeaf, const std::string& leaf) {
    return ::renameat(Fd(dir), tempLeaf.c_str(), Fd(dir), leaf.c_str()) == 0 ? 0 : errno;
}

void DeleteTemporaryFile(NativeHandle dir, const std::string& tempLeaf) noexcept {
    ::unlinkat(Fd(dir), tempLeaf.c_str(), 0);
}

}  // namespace platform::detail
