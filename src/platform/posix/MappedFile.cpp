#include "platform/MappedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "core/Win32Error.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/ReplaceFile.h"
#include "platform/posix/Descriptor.h"

namespace platform {

using posix::Fd;

namespace {
bool Fail(uint32_t code) noexcept {
    common::SetLastWin32Error(code);
    return false;
}
bool FailErrno() noexcept {
    SetLastErrorFromErrno();
    return false;
}
// Removes the temporary files that creations of this name left when their
// process died (named as CReplaceFile names its temporary files); those of
// live processes stay.
void RemoveStaleTemporaryFiles(const std::string& path) noexcept {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && IsTemporaryOfDeadProcess(name))
            ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}
}  // namespace

// Opens with the given flags, without waiting on a FIFO and, for writing,
// without following a link at the name, and takes the exclusive lock without
// waiting. A second descriptor of the same file (any process) cannot take it.
// A name that is no regular file sets *piTypeError (see
// CMappedFile::TypeError).
static int OpenLocked(const std::string& path, int flags, mode_t mode, int* piTypeError) {
    *piTypeError = 0;
    const int noFollow = (flags & O_ACCMODE) == O_RDONLY ? 0 : O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | noFollow, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // O_NOFOLLOW gives ELOOP for a link at the name; a directory opened
        // for writing gives EISDIR.
        if (errno == ELOOP || errno == EISDIR) {
            *piTypeError = errno;
            common::SetLastWin32Error(common::cuErrorAccessDenied);
        } else {
            SetLastErrorFromErrno();
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *piTypeError = S_ISDIR(st.st_mode) ? EISDIR : ciNotARegularFile;
        ::close(fd);
        common::SetLastWin32Error(common::cuErrorAccessDenied);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        ::close(fd);
        common::SetLastWin32Error(error == EWOULDBLOCK ? common::cuErrorSharingViolation : Win32ErrorFromErrno(error));
        return -1;
    }
    return fd;
}

bool CMappedFile::OpenExisting(const std::string& path, EAccess access) {
    Close();
    int fd = OpenLocked(path, access == eReadWrite ? O_RDWR : O_RDONLY, 0, &m_iTypeError);
    if (fd < 0) return false;
    m_File.Reset(fd);
    m_Access = access;
    return true;
}

bool CMappedFile::CreateNew(const std::string& path, const void* pInitial, size_t uInitialSize) {
    Close();
    m_iTypeError = 0;
    // The file appears whole or not at all: the first bytes go to a temporary
    // file beside it, reach the device, and the temporary file is then linked
    // under the real name (which fails when the name exists). A crash or a
    // full disk midway leaves no half-made file under the name, only a
    // temporary one that the next creation in the directory removes.
    RemoveStaleTemporaryFiles(path);
    std::string temp = path + TemporarySuffix();
    int fd;
    do {
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FailErrno();
    int error = 0;
    const auto* p = static_cast<const uint8_t*>(pInitial);
    for (size_t done = 0; done < uInitialSize && error == 0;) {
        ssize_t n = ::write(fd, p + done, uInitialSize - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : ENOSPC;
        else done += size_t(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0) error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    if (error != 0) {
        errno = error;
        return FailErrno();
    }
    return OpenExisting(path, eReadWrite);
}

bool CMappedFile::GetSize(uint64_t* puSize) {
    if (!m_File.Valid()) return Fail(common::cuErrorInvalidHandle);
    struct stat st {};
    if (::fstat(Fd(m_File.Get()), &st) != 0) return FailErrno();
    *puSize = static_cast<uint64_t>(st.st_size);
    return true;
}

bool CMappedFile::ReadAt(uint64_t uOffset, void* pBuffer, uint32_t uLength, uint32_t* puRead) {
    *puRead = 0;
    if (!m_File.Valid()) return Fail(common::cuErrorInvalidHandle);
    if (uOffset > uint64_t(std::numeric_limits<off_t>::max())) return Fail(common::cuErrorInvalidParameter);
    auto* p = static_cast<uint8_t*>(pBuffer);
    while (*puRead < uLength) {
        ssize_t n = ::pread(Fd(m_File.Get()), p + *puRead, uLength - *puRead, off_t(uOffset + *puRead));
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErrno();
        }
        if (n == 0) break;
        *puRead += uint32_t(n);
    }
    return true;
}

bool CMappedFile::Map(uint64_t uLength) {
    Unmap();
    if (!m_File.Valid()) return Fail(common::cuErrorInvalidHandle);
    if (uLength == 0 || uLength > uint64_t(std::numeric_limits<off_t>::max()) ||
        uLength > uint64_t(std::numeric_limits<size_t>::max()))
        return Fail(common::cuErrorInvalidParameter);
    uint64_t uFileSize = 0;
    if (!GetSize(&uFileSize)) return false;
    int prot = PROT_READ | PROT_WRITE;
    int flags = MAP_SHARED;
    if (m_Access == eReadWrite) {
        // Pages past the end of the file cannot be touched, so the file
        // takes the view's length (Truncate cuts it back).
        if (uFileSize < uLength && !Truncate(uLength)) return false;
    } else {
        if (uLength > uFileSize) return Fail(common::cuErrorInvalidParameter);
        flags = MAP_PRIVATE;  // copy-on-write: the file is never written
    }
    void* p = ::mmap(nullptr, size_t(uLength), prot, flags, Fd(m_File.Get()), 0);
    if (p == MAP_FAILED) return FailErrno();
    m_pView = static_cast<uint8_t*>(p);
    m_uViewLength = uLength;
    return true;
}

bool CMappedFile::Flush() {
    if (m_pView == nullptr || m_Access != eReadWrite) return true;
    // Every process mapping the file shares the page cache, so other
    // processes see the changes already; the flush only starts the write-back
    // to disk without waiting for it, as flushing a view does on Windows.
    if (::msync(m_pView, size_t(m_uViewLength), MS_ASYNC) != 0) return FailErrno();
    return true;
}

void CMappedFile::Unmap() noexcept {
    if (m_pView != nullptr) ::munmap(m_pView, size_t(m_uViewLength));
    m_pView = nullptr;
    m_uViewLength = 0;
}

bool CMappedFile::Truncate(uint64_t uLength) {
    if (!m_File.Valid()) return Fail(common::cuErrorInvalidHandle);
    if (m_Access != eReadWrite) return Fail(common::cuErrorAccessDenied);
    if (uLength > uint64_t(std::numeric_limits<off_t>::max())) return Fail(common::cuErrorInvalidParameter);
    uint64_t uOld = 0;
    if (!GetSize(&uOld)) return false;
    if (uLength > uOld) {
        // Growing: reserve the blocks now. A view's pages past the reserved
        // space would get their blocks only when first written, and on a full
        // disk that write kills the process (SIGBUS) instead of failing here.
        int rc = ::posix_fallocate(Fd(m_File.Get()), off_t(uOld), off_t(uLength - uOld));
        if (rc == 0) return true;
        if (rc != EOPNOTSUPP && rc != EINVAL) {
            (void)::ftruncate(Fd(m_File.Get()), off_t(uOld));
            errno = rc;
            return FailErrno();
        }
    }
    if (::ftruncate(Fd(m_File.Get()), off_t(uLength)) != 0) return FailErrno();
    return true;
}

}  // namespace platform
