#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/Win32Error.h"
#include "platform/LastError.h"
#include "platform/NamedLockBackend.h"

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

class CSystemLock {
public:
    std::string m_Path;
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

void CSystemLockDeleter::operator()(CSystemLock* pLock) const noexcept { delete pLock; }

SystemLockPtr OpenSystemLock(const std::string& name, std::string& path) {
    std::string dir = NamedLockDirectory();
    if (dir.empty()) return nullptr;
    SystemLockPtr pLock(new CSystemLock);
    pLock->m_Path = dir + "/" + name + ".lock";
    path = pLock->m_Path;
    return pLock;
}

bool AcquireSystemLock(CSystemLock& lock, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    return lock.LockFile(deadline);
}

void ReleaseSystemLock(CSystemLock& lock) noexcept {
    // The holder removes the lock file before it lets go, so lock files do
    // not pile up; a waiter that locked the removed file sees that it is no
    // longer linked and opens the name again (LockFile).
    ::unlink(lock.m_Path.c_str());
    ::close(lock.m_Fd);  // drops the flock
    lock.m_Fd = -1;
}

}  // namespace platform
