#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/Win32Error.h"
#include "platform/LastError.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

bool IsPrivateDirectory(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Creates the directory (mode 0700) unless present, then checks that it is a
// real directory of ours that nobody else can write to: a directory prepared
// by another user in a shared /tmp must not decide which files we lock.
bool EnsurePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return IsPrivateDirectory(path);
}

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Holders inside this process, by lock file path. flock alone would let two
// threads through that happen to share one descriptor, and polling the file
// would make threads of one process spin against each other; the table hands
// the lock over with a condition variable and leaves flock to exclude other
// processes.
struct CProcessEntry {
    bool bHeld = false;
    std::condition_variable cv;
};

std::mutex& TableMutex() {
    static std::mutex s_Mutex;
    return s_Mutex;
}

std::map<std::string, CProcessEntry>& Table() {
    static std::map<std::string, CProcessEntry> s_Table;
    return s_Table;
}

bool EnterProcess(const std::string& path, Clock::time_point deadline, bool wait) {
    std::unique_lock<std::mutex> lock(TableMutex());
    CProcessEntry& entry = Table()[path];
    while (entry.bHeld) {
        if (!wait || entry.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (!entry.bHeld) break;
            return false;
        }
    }
    entry.bHeld = true;
    return true;
}

void LeaveProcess(const std::string& path) {
    std::lock_guard<std::mutex> lock(TableMutex());
    CProcessEntry& entry = Table()[path];
    entry.bHeld = false;
    entry.cv.notify_one();
}

}  // namespace

namespace {
// A private lock directory below base, when base is a private directory of
// ours (so nobody else decides which files we lock).
std::string PrivateLockDirectoryBelow(const std::string& base, const std::string& leaf) {
    if (base.empty() || base[0] != '/' || !IsPrivateDirectory(base)) return {};
    std::string dir = base + "/" + leaf;
    return EnsurePrivateDirectory(dir) ? dir : std::string();
}
}  // namespace

std::string NamedLockDirectory() {
    // 1. The session's runtime directory, from the environment or where the
    //    login manager makes it.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = PrivateLockDirectoryBelow(runtime != nullptr ? runtime : "", "korvo-locks");
    if (dir.empty()) dir = PrivateLockDirectoryBelow("/run/user/" + std::to_string(::getuid()), "korvo-locks");
    // 2. The user's cache directory: only the user can create names there, so
    //    another local user cannot take it first as they can a name in /tmp.
    if (dir.empty()) {
        const char* cache = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        std::string cacheDir = cache != nullptr && cache[0] == '/' ? cache : home != nullptr && home[0] == '/' ? std::string(home) + "/.cache" : "";
        if (!cacheDir.empty() && ::mkdir(cacheDir.c_str(), 0700) != 0 && errno != EEXIST) cacheDir.clear();
        dir = PrivateLockDirectoryBelow(cacheDir, "korvo-locks");
    }
    // 3. The shared temporary directory, checked for ownership.
    if (dir.empty()) {
        dir = "/tmp/korvo-locks-" + std::to_string(::getuid());
        if (!EnsurePrivateDirectory(dir)) dir.clear();
    }
    if (dir.empty()) SetLastErrorFromErrno();
    return dir;
}

class CNamedLock::CImpl {
public:
    std::string m_Path;
    bool m_bValid = false;
    bool m_bHeld = false;
    int m_Fd = -1;

    int OpenLockFile() {
        int fd = ::open(m_Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == ENOENT) {
            // The directory was removed (a temporary-file cleaner): make it again.
            if (NamedLockDirectory().empty()) return -1;
            fd = ::open(m_Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
        return fd;
    }

    // True when fd still names the file at m_Path; a lock taken on a file that
    // was unlinked meanwhile excludes nobody.
    bool StillLinked(int fd) const {
        struct stat held {}, named {};
        return ::fstat(fd, &held) == 0 && ::stat(m_Path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
               held.st_ino == named.st_ino;
    }

    bool LockFile(Clock::time_point deadline) {
        auto pause = std::chrono::microseconds(200);
        for (;;) {
            int fd = OpenLockFile();
            if (fd < 0) {
                SetLastErrorFromErrno();
                return false;
            }
            for (;;) {
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
                int error = errno;
                if (error == EINTR) continue;
                if (error != EWOULDBLOCK || Clock::now() >= deadline) {
                    ::close(fd);
                    common::SetLastWin32Error(error == EWOULDBLOCK ? common::cuErrorTimeout : Win32ErrorFromErrno(error));
                    return false;
                }
                auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
                std::this_thread::sleep_for(std::min(pause, std::max(left, std::chrono::microseconds(0))));
                pause = std::min(pause * 2, std::chrono::microseconds(5000));
            }
            if (StillLinked(fd)) {
                m_Fd = fd;
                return true;
            }
            ::close(fd);
        }
    }
};

CNamedLock::CNamedLock(const std::string& name) : m_pImpl(std::make_unique<CImpl>()) {
    if (!ValidName(name)) {
        common::SetLastWin32Error(common::cuErrorInvalidName);
        return;
    }
    std::string dir = NamedLockDirectory();
    if (dir.empty()) return;
    m_pImpl->m_Path = dir + "/" + name + ".lock";
    m_pImpl->m_bValid = true;
}

CNamedLock::~CNamedLock() { Unlock(); }

bool CNamedLock::Valid() const noexcept { return m_pImpl->m_bValid; }

bool CNamedLock::IsHeld() const noexcept { return m_pImpl->m_bHeld; }

const std::string& CNamedLock::Path() const noexcept { return m_pImpl->m_Path; }

bool CNamedLock::Lock(uint32_t timeoutMs) noexcept {
    CImpl& impl = *m_pImpl;
    if (!impl.m_bValid) {
        common::SetLastWin32Error(common::cuErrorInvalidHandle);
        return false;
    }
    if (impl.m_bHeld) return true;
    try {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!EnterProcess(impl.m_Path, deadline, timeoutMs > 0)) {
            common::SetLastWin32Error(common::cuErrorTimeout);
            return false;
        }
        if (!impl.LockFile(deadline)) {
            LeaveProcess(impl.m_Path);
            return false;
        }
    } catch (...) {  // allocation failure in the table
        common::SetLastWin32Error(common::cuErrorNotEnoughMemory);
        return false;
    }
    impl.m_bHeld = true;
    return true;
}

void CNamedLock::Unlock() noexcept {
    CImpl& impl = *m_pImpl;
    if (!impl.m_bHeld) return;
    // The holder removes the lock file before it lets go, so lock files do
    // not pile up; a waiter that locked the removed file sees that it is no
    // longer linked and opens the name again (LockFile).
    ::unlink(impl.m_Path.c_str());
    ::close(impl.m_Fd);  // drops the flock
    impl.m_Fd = -1;
    impl.m_bHeld = false;
    try {
        LeaveProcess(impl.m_Path);
    } catch (...) {
    }
}

}  // namespace platform
