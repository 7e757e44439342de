#include "platform/NamedLock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/Win32Error.h"
#include "platform/NamedLockBackend.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Holders inside this process, by path. The system objects would let
// threads of one process through together (flock does not separate threads
// that share a descriptor; a Windows mutex lets its owning thread in again),
// and waiting on them would make threads of one process poll against each
// other; the table hands the lock over with a condition variable and leaves
// the system object to exclude other processes.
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

class CNamedLock::CImpl {
public:
    std::string m_Path;
    SystemLockPtr m_pSystem;  // null when the lock cannot be used
    std::string m_FailureText;
    bool m_bHeld = false;
};

CNamedLock::CNamedLock(const std::string& name) : m_pImpl(std::make_unique<CImpl>()) {
    if (!ValidName(name)) {
        m_pImpl->m_FailureText = "invalid lock name";
        common::SetLastWin32Error(common::cuErrorInvalidName);
        return;
    }
    m_pImpl->m_pSystem = OpenSystemLock(name, m_pImpl->m_Path, m_pImpl->m_FailureText);
    if (!m_pImpl->m_pSystem && m_pImpl->m_FailureText.empty()) {
        const uint32_t uError = common::GetLastWin32Error();
        m_pImpl->m_FailureText = common::Win32ErrorText(uError);
        common::SetLastWin32Error(uError);
    }
}

CNamedLock::~CNamedLock() { Unlock(); }

bool CNamedLock::Valid() const noexcept { return m_pImpl->m_pSystem != nullptr; }

bool CNamedLock::IsHeld() const noexcept { return m_pImpl->m_bHeld; }

const std::string& CNamedLock::Path() const noexcept { return m_pImpl->m_Path; }

const std::string& CNamedLock::FailureText() const noexcept { return m_pImpl->m_FailureText; }

uint32_t CNamedLock::HolderProcessId() const noexcept {
    return m_pImpl->m_pSystem ? ReadSystemLockHolder(*m_pImpl->m_pSystem) : 0;
}

bool CNamedLock::Lock(uint32_t timeoutMs) noexcept {
    CImpl& impl = *m_pImpl;
    if (!impl.m_pSystem) {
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
        if (!AcquireSystemLock(*impl.m_pSystem, timeoutMs, deadline)) {
            LeaveProcess(impl.m_Path);
            return false;
        }
    } catch (...) {  // allocation failure
        common::SetLastWin32Error(common::cuErrorNotEnoughMemory);
        return false;
    }
    impl.m_bHeld = true;
    return true;
}

void CNamedLock::Unlock() noexcept {
    CImpl& impl = *m_pImpl;
    if (!impl.m_bHeld) return;
    ReleaseSystemLock(*impl.m_pSystem);
    impl.m_bHeld = false;
    try {
        LeaveProcess(impl.m_Path);
    } catch (...) {
    }
}

}  // namespace platform
