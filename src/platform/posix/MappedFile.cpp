#include "platform/MappedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "core/Win32Error.h"
#include "platform/LastError.h"

namespace platform {

namespace {
bool Fail(uint32_t code) noexcept {
    common::SetLastWin32Error(code);
    return false;
}
bool FailErrno() noexcept {
    SetLastErrorFromErrno();
    return false;
}
}  // namespace

CMappedFile::~CMappedFile() { Close(); }

CMappedFile::CMappedFile(CMappedFile&& other) noexcept
    : m_Fd(std::exchange(other.m_Fd, -1)), m_Access(other.m_Access), m_pView(std::exchange(other.m_pView, nullptr)),
      m_uViewLength(std::exchange(other.m_uViewLength, 0)) {}

CMappedFile& CMappedFile::operator=(CMappedFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_Fd = std::exchange(other.m_Fd, -1);
        m_Access = other.m_Access;
        m_pView = std::exchange(other.m_pView, nullptr);
        m_uViewLength = std::exchange(other.m_uViewLength, 0);
    }
    return *this;
}

// Opens with the given flags and takes the exclusive lock without waiting.
// A second descriptor of the same file (any process) cannot take it.
static int OpenLocked(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = errno;
        ::close(fd);
        common::SetLastWin32Error(S_ISDIR(st.st_mode) ? common::cuErrorAccessDenied : Win32ErrorFromErrno(error));
        return -1;
    }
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
    int fd = OpenLocked(path, access == eReadWrite ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) return false;
    m_Fd = fd;
    m_Access = access;
    return true;
}

bool CMappedFile::CreateNew(const std::string& path) {
    Close();
    int fd = OpenLocked(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    m_Fd = fd;
    m_Access = eReadWrite;
    return true;
}

bool CMappedFile::GetSize(uint64_t* puSize) {
    if (m_Fd < 0) return Fail(common::cuErrorInvalidHandle);
    struct stat st {};
    if (::fstat(m_Fd, &st) != 0) return FailErrno();
    *puSize = static_cast<uint64_t>(st.st_size);
    return true;
}

bool CMappedFile::ReadAt(uint64_t uOffset, void* pBuffer, uint32_t uLength, uint32_t* puRead) {
    *puRead = 0;
    if (m_Fd < 0) return Fail(common::cuErrorInvalidHandle);
    if (uOffset > uint64_t(std::numeric_limits<off_t>::max())) return Fail(common::cuErrorInvalidParameter);
    auto* p = static_cast<uint8_t*>(pBuffer);
    while (*puRead < uLength) {
        ssize_t n = ::pread(m_Fd, p + *puRead, uLength - *puRead, off_t(uOffset + *puRead));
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
    if (m_Fd < 0) return Fail(common::cuErrorInvalidHandle);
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
        if (uFileSize < uLength && ::ftruncate(m_Fd, off_t(uLength)) != 0) return FailErrno();
    } else {
        if (uLength > uFileSize) return Fail(common::cuErrorInvalidParameter);
        flags = MAP_PRIVATE;  // copy-on-write: the file is never written
    }
    void* p = ::mmap(nullptr, size_t(uLength), prot, flags, m_Fd, 0);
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
    if (m_Fd < 0) return Fail(common::cuErrorInvalidHandle);
    if (m_Access != eReadWrite) return Fail(common::cuErrorAccessDenied);
    if (uLength > uint64_t(std::numeric_limits<off_t>::max())) return Fail(common::cuErrorInvalidParameter);
    if (::ftruncate(m_Fd, off_t(uLength)) != 0) return FailErrno();
    return true;
}

void CMappedFile::Close() noexcept {
    Unmap();
    if (m_Fd >= 0) ::close(m_Fd);  // closing the last descriptor drops the lock
    m_Fd = -1;
}

}  // namespace platform
