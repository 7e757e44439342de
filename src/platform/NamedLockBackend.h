// The system object behind a named lock, as each backend provides it. Used
// by NamedLock.cpp only, which adds what every system shares: the accepted
// names and the serialisation of the holders inside the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class CSystemLock;
struct CSystemLockDeleter {
    void operator()(CSystemLock* pLock) const noexcept;
};
using SystemLockPtr = std::unique_ptr<CSystemLock, CSystemLockDeleter>;

// The system object for a valid name, with in path what CNamedLock::Path
// shows; null with the thread's last error set, and in problem why, when it
// cannot be made.
SystemLockPtr OpenSystemLock(const std::string& name, std::string& path, std::string& problem);

// Takes the system object, trying until deadline (timeoutMs 0: once,
// 0xFFFFFFFF: without a limit); false with the last error set (the timeout
// error when the time ran out). The caller is the process's only holder of
// the name meanwhile.
bool AcquireSystemLock(CSystemLock& lock, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline);

// The process id the current holder of the name recorded when it took the
// object (AcquireSystemLock records it); 0 when nobody holds it or the
// holder is not known.
uint32_t ReadSystemLockHolder(const CSystemLock& lock) noexcept;

// Lets go of the system object taken by AcquireSystemLock.
void ReleaseSystemLock(CSystemLock& lock) noexcept;

}  // namespace platform
