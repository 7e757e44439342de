// A named lock shared by every thread and process of the current user that
// uses the same name (stands in for a named auto-reset event used as a mutex).
//
// On POSIX: flock(2) on a lock file "<name>.lock" in a private directory:
// "korvo-locks" in the session's runtime directory ($XDG_RUNTIME_DIR, else
// /run/user/<uid>), else in the user's cache directory ($XDG_CACHE_HOME, else
// $HOME/.cache), else "/tmp/korvo-locks-<uid>". The directory must be a real
// directory owned by the user and not writable by others (it is created with
// mode 0700); a candidate that fails the check (for instance one another user
// created first in /tmp) is passed over. When every candidate fails, no lock
// can be made, and FailureText says why and what to set. The lock file
// exists only while the lock is held: the holder removes it as it lets go,
// and writes its process id into it meanwhile. Each acquisition opens its
// own descriptor with close-on-exec, so child processes never inherit a
// held lock.
//
// On Windows: a mutex named "Local\<name>" (the session's namespace), held
// by a small thread of the lock's own, so that it may be unlocked on another
// thread than the one that locked it; a mutex abandoned by a dead holder
// counts as acquired. The holder's process id is kept in a small named
// shared memory section "Local\<name>_holder" while it holds the mutex.
//
// The operating system drops the lock when the holding process dies, so a
// crashed holder never leaves it taken. Inside one process a table of names
// serialises holders first.
//
// A CNamedLock object is not re-entrant: Lock() on an object that already
// holds the lock returns true at once. The object may be used from several
// threads only under the caller's own lock. Unlock() on destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class CNamedLock {
public:
    // name: letters, digits, '_' and '-' only. Throws nothing; Valid() tells
    // whether the lock can be used (on failure the thread's last error is set).
    explicit CNamedLock(const std::string& name);
    ~CNamedLock();
    CNamedLock(const CNamedLock&) = delete;
    CNamedLock& operator=(const CNamedLock&) = delete;

    bool Valid() const noexcept;
    // Waits up to timeoutMs (0: a single try) for the lock; true when held.
    bool Lock(uint32_t timeoutMs) noexcept;
    bool TryLock() noexcept { return Lock(0); }
    void Unlock() noexcept;
    bool IsHeld() const noexcept;
    // The id of the process holding the lock (this one included), as its
    // holder recorded it; 0 when nobody holds it or the holder is not known.
    // For messages only: the holder may change at any moment.
    uint32_t HolderProcessId() const noexcept;
    // Why the lock cannot be used (Valid() false), for messages: for
    // instance that no private folder for the lock files was found, and what
    // to set. Empty when the lock is valid.
    const std::string& FailureText() const noexcept;
    // Full path of the lock file (POSIX) or name of the mutex (Windows).
    const std::string& Path() const noexcept;

    class CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

// The directory holding the lock files (created on first use); empty when it
// cannot be made safe, with the reason in *pProblem when given. On Windows
// the namespace of the mutexes, "Local".
std::string NamedLockDirectory(std::string* pProblem = nullptr);

}  // namespace platform
