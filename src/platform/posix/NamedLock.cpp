#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <thread>

#include "core/Win32Error.h"
#include "platform/LastError.h"
#include "platform/NamedLockBackend.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// errno is set when the directory is missing or unusable; a directory that
// exists but is no private directory of ours gives EACCES.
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

// Why path cannot hold the lock files, for the message of a lock that
// cannot be made.
std::string Unusable(const std::string& path, int error) {
    struct stat st {};
    if (error == EACCES && ::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
        if (st.st_uid != ::getuid()) return path + " belongs to another user";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " can be written by other users";
    }
    return path + ": " + std::strerror(error);
}

// A private lock directory below base, when base is a private directory of
// ours (so nobody else decides which files we lock); else "" and why not.
std::string PrivateLockDirectoryBelow(const std::string& base, const std::string& leaf, std::string& problem) {
    if (!IsPrivateDirectory(base)) {
        problem = Unusable(base, errno);
        return {};
    }
    std::string dir = base + "/" + leaf;
    if (EnsurePrivateDirectory(dir)) return dir;
    problem = Unusable(dir, errno);
    return {};
}

std::string JoinProblems(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) text += (text.empty() ? "" : "; ") + problem;
    return text;
}
}  // namespace

std::string NamedLockDirectory(std::string* pProblem) {
    // Each candidate that fails says why, so that a user whose every
    // candidate fails learns what to change.
    std::vector<std::string> problems;
    std::string problem;
    std::string dir;
    // 1. The session's runtime directory, from the environment or where the
    //    login manager makes it.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::vector<std::string> runtimeDirs;
    if (runtime != nullptr && runtime[0] == '/') runtimeDirs.emplace_back(runtime);
    const std::string loginRuntimeDir = "/run/user/" + std::to_string(::getuid());
    if (runtimeDirs.empty() || runtimeDirs[0] != loginRuntimeDir) runtimeDirs.push_back(loginRuntimeDir);
    for (size_t i = 0; i < runtimeDirs.size() && dir.empty(); ++i) {
        dir = PrivateLockDirectoryBelow(runtimeDirs[i], "korvo-locks", problem);
        if (dir.empty()) problems.push_back(problem);
    }
    // 2. The user's cache directory: only the user can create names there, so
    //    another local user cannot take it first as they can a name in /tmp.
    if (dir.empty()) {
        const char* cache = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        std::string cacheDir = cache != nullptr && cache[0] == '/'  ? std::string(cache)
                               : home != nullptr && home[0] == '/' ? std::string(home) + "/.cache"
                                                                   : "";
        if (cacheDir.empty()) {
            problems.push_back("neither XDG_CACHE_HOME nor HOME is set");
        } else if (::mkdir(cacheDir.c_str(), 0700) != 0 && errno != EEXIST) {
            problems.push_back(Unusable(cacheDir, errno));
        } else {
            dir = PrivateLockDirectoryBelow(cacheDir, "korvo-locks", problem);
            if (dir.empty()) problems.push_back(problem);
        }
    }
    // 3. The shared temporary directory, checked for ownership. Another user
    //    may have made this name first: then there is no safe place left, and
    //    the message says which setting gives one.
    if (dir.empty()) {
        const std::string shared = "/tmp/korvo-locks-" + std::to_string(::getuid());
        if (EnsurePrivateDirectory(shared)) {
            dir = shared;
        } else {
            const int error = errno;
            problems.push_back(Unusable(shared, error));
            if (pProblem != nullptr)
                *pProblem = "no private folder for the lock files (" + JoinProblems(problems) +
                            "): set XDG_RUNTIME_DIR to a folder that only this user can write";
            errno = error;
            SetLastErrorFromErrno();
        }
    }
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

    // The holder's process id as text in the lock file, for waiters that
    // want to say whom they wait for. Best effort: a lock works without it.
    void RecordHolder() const noexcept {
        const std::string text = std::to_string(::getpid()) + "\n";
        if (::ftruncate(m_Fd, 0) != 0) return;
        [[maybe_unused]] const ssize_t written = ::pwrite(m_Fd, text.data(), text.size(), 0);
    }

    // What the current holder recorded; 0 when the file is gone or holds no
    // number. Opened without following a link and without waiting on
    // anything that is not a regular file.
    uint32_t ReadHolder() const noexcept {
        int fd = ::open(m_Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return 0;
        char text[16] = {};
        struct stat st {};
        ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, text, sizeof text - 1, 0) : -1;
        ::close(fd);
        uint64_t value = 0;
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && value <= 0xFFFFFFFFu; ++i)
            value = value * 10 + uint64_t(text[i] - '0');
        return value <= 0xFFFFFFFFu ? uint32_t(value) : 0;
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
                RecordHolder();
                return true;
            }
            ::close(fd);
        }
    }
};

void CSystemLockDeleter::operator()(CSystemLock* pLock) const noexcept { delete pLock; }

SystemLockPtr OpenSystemLock(const std::string& name, std::string& path, std::string& problem) {
    std::string dir = NamedLockDirectory(&problem);
    if (dir.empty()) return nullptr;
    SystemLockPtr pLock(new CSystemLock);
    pLock->m_Path = dir + "/" + name + ".lock";
    path = pLock->m_Path;
    return pLock;
}

bool AcquireSystemLock(CSystemLock& lock, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    return lock.LockFile(deadline);
}

uint32_t ReadSystemLockHolder(const CSystemLock& lock) noexcept { return lock.ReadHolder(); }

void ReleaseSystemLock(CSystemLock& lock) noexcept {
    // The holder removes the lock file before it lets go, so lock files do
    // not pile up; a waiter that locked the removed file sees that it is no
    // longer linked and opens the name again (LockFile).
    ::unlink(lock.m_Path.c_str());
    ::close(lock.m_Fd);  // drops the flock
    lock.m_Fd = -1;
}

}  // namespace platform
