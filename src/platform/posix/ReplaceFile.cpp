#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/InstallDirectory.h"
#include "platform/LocalName.h"
#include "platform/TemporaryNames.h"

namespace platform {

unsigned long detail::OwnProcessId() noexcept { return static_cast<unsigned long>(::getpid()); }

bool detail::IsProcessGone(unsigned long pid) noexcept {
    // EPERM: the process exists but belongs to someone else.
    return pid <= 0x7FFFFFFFul && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

CReplaceFile::~CReplaceFile() {
    Discard();
    if (m_DirFd >= 0) ::close(m_DirFd);
}

CReplaceFile::CReplaceFile(CReplaceFile&& other) noexcept
    : m_Target(std::move(other.m_Target)),
      m_Leaf(std::move(other.m_Leaf)),
      m_TempLeaf(std::exchange(other.m_TempLeaf, std::string())),
      m_DirFd(std::exchange(other.m_DirFd, -1)),
      m_Fd(std::exchange(other.m_Fd, -1)),
      m_bDurable(other.m_bDurable),
      m_bFlushed(other.m_bFlushed) {}

CReplaceFile& CReplaceFile::operator=(CReplaceFile&& other) noexcept {
    if (this != &other) {
        Discard();
        if (m_DirFd >= 0) ::close(m_DirFd);
        m_Target = std::move(other.m_Target);
        m_Leaf = std::move(other.m_Leaf);
        m_TempLeaf = std::exchange(other.m_TempLeaf, std::string());
        m_DirFd = std::exchange(other.m_DirFd, -1);
        m_Fd = std::exchange(other.m_Fd, -1);
        m_bDurable = other.m_bDurable;
        m_bFlushed = other.m_bFlushed;
    }
    return *this;
}

int CReplaceFile::Open(const std::string& target) {
    Discard();
    m_Target = target;
    size_t slash = target.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errno;
    return OpenIn(dirFd, slash == std::string::npos ? target : target.substr(slash + 1));
}

int CReplaceFile::Open(const CInstallDirectory& directory, const std::string& name) {
    Discard();
    m_Target = directory.Root().empty() ? name : directory.Root() + "/" + name;
    int dirFd = -1;
    std::string leaf;
    if (int error = directory.OpenParent(name, dirFd, leaf); error != 0) return error;
    return OpenIn(dirFd, leaf);
}

int CReplaceFile::OpenIn(int dirFd, const std::string& leaf) {
    if (m_DirFd >= 0) ::close(m_DirFd);
    m_DirFd = dirFd;
    m_Leaf = leaf;
    if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Shortened when need be: the temporary file fits wherever the
        // target does.
        std::string temp = NameWithSuffix(leaf, TemporarySuffix());
        // 0666 lets the process's umask decide, as for any new file.
        int fd = ::openat(m_DirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_Fd = fd;
            m_TempLeaf = std::move(temp);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

std::string CReplaceFile::TempPath() const {
    if (m_TempLeaf.empty()) return "";
    size_t slash = m_Target.find_last_of('/');
    return slash == std::string::npos ? m_TempLeaf : m_Target.substr(0, slash + 1) + m_TempLeaf;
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
    if (m_Fd < 0) return m_TempLeaf.empty() ? EBADF : 0;
    int error = 0;
    // An existing target file keeps its permission bits (executable,
    // read-only); set-id bits are not carried over to a file this process
    // now owns. A link at the target is looked at, not followed.
    struct stat st {};
    if (::fstatat(m_DirFd, m_Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::fchmod(m_Fd, st.st_mode & 0777) != 0)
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
    int fd = ::openat(m_DirFd, m_TempLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    m_bFlushed = error == 0;
    return error;
}

int CReplaceFile::Commit() {
    if (int error = Flush(); error != 0) return error;
    if (::renameat(m_DirFd, m_TempLeaf.c_str(), m_DirFd, m_Leaf.c_str()) != 0) return errno;
    m_TempLeaf.clear();
    return 0;
}

void CReplaceFile::Discard() noexcept {
    m_bFlushed = false;
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
    if (!m_TempLeaf.empty()) {
        ::unlinkat(m_DirFd, m_TempLeaf.c_str(), 0);
        m_TempLeaf.clear();
    }
}

}  // namespace platform
