#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

namespace platform {

namespace {
// A suffix that no other writer in this or another process picks at the same
// time; O_EXCL catches the rest.
std::string UniqueSuffix() {
    static std::atomic<unsigned> s_Counter{0};
    thread_local std::mt19937 s_Random{std::random_device{}()};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, ".%ld.%u.%08x.tmp", long(::getpid()), s_Counter.fetch_add(1),
                  unsigned(s_Random()));
    return buffer;
}
}  // namespace

CReplaceFile::~CReplaceFile() { Discard(); }

CReplaceFile::CReplaceFile(CReplaceFile&& other) noexcept
    : m_Target(std::move(other.m_Target)),
      m_TempPath(std::move(other.m_TempPath)),
      m_Fd(std::exchange(other.m_Fd, -1)),
      m_bDurable(other.m_bDurable),
      m_bFlushed(other.m_bFlushed) {
    other.m_TempPath.clear();
}

CReplaceFile& CReplaceFile::operator=(CReplaceFile&& other) noexcept {
    if (this != &other) {
        Discard();
        m_Target = std::move(other.m_Target);
        m_TempPath = std::move(other.m_TempPath);
        other.m_TempPath.clear();
        m_Fd = std::exchange(other.m_Fd, -1);
        m_bDurable = other.m_bDurable;
        m_bFlushed = other.m_bFlushed;
    }
    return *this;
}

int CReplaceFile::Open(const std::string& target) {
    Discard();
    m_Target = target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = target + UniqueSuffix();
        // 0666 lets the process's umask decide, as for any new file.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_Fd = fd;
            m_TempPath = std::move(temp);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int CReplaceFile::Write(const void* data, size_t size) {
    if (m_Fd < 0) return EBADF;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(m_Fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= size_t(n);
    }
    return 0;
}

int CReplaceFile::Finish() {
    if (m_Fd < 0) return m_TempPath.empty() ? EBADF : 0;
    int error = 0;
    // An existing target keeps its permission bits (executable, read-only);
    // set-id bits are not carried over to a file this process now owns.
    struct stat st {};
    if (::stat(m_Target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(m_Fd, st.st_mode & 0777) != 0)
        error = errno;
#if defined(__linux__)
    // Start writing the data back now, without waiting; Commit waits for it.
    // Many files prepared one after the other then reach the device together.
    if (error == 0 && m_bDurable) ::sync_file_range(m_Fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (::close(m_Fd) != 0 && error == 0) error = errno;
    m_Fd = -1;
    return error;
}

int CReplaceFile::Flush() {
    if (int error = Finish(); error != 0) return error;
    if (!m_bDurable || m_bFlushed) return 0;
    // The data must be on the device before the name points at it, or a
    // power loss could leave an empty file in place of the old one.
    int fd = ::open(m_TempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    m_bFlushed = error == 0;
    return error;
}

int CReplaceFile::Commit() {
    if (int error = Flush(); error != 0) return error;
    if (::rename(m_TempPath.c_str(), m_Target.c_str()) != 0) return errno;
    m_TempPath.clear();
    return 0;
}

void CReplaceFile::Discard() noexcept {
    m_bFlushed = false;
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
    if (!m_TempPath.empty()) {
        ::unlink(m_TempPath.c_str());
        m_TempPath.clear();
    }
}

}  // namespace platform
