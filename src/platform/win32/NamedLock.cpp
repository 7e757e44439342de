#include "platform/NamedLock.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "core/Win32Error.h"
#include "platform/NamedLockBackend.h"
#include "platform/win32/Utf.h"

// A named mutex in the session's namespace. A mutex belongs to the thread
// that acquired it and only that thread can release it, but a CNamedLock may
// be unlocked on another thread than the one that locked it. So each lock
// that has been taken once has a small thread of its own that waits for the
// mutex, holds it and releases it on the lock's behalf. Should the process
// die, the system releases the mutexes of its dead threads and the next
// waiter acquires them as abandoned, which counts as acquired.

namespace platform {

namespace {

// Named objects of the caller's session.
constexpr char cszNamespace[] = "Local";
// The holder's process id lives in a shared memory section of this suffix
// (a mutex cannot say who owns it; mutexes and sections share one
// namespace, so the names must differ).
constexpr wchar_t cwszHolderSuffix[] = L"_holder";

// What the lock and its holder thread share; the last of the two to let go
// closes the handles, so the lock never waits for the thread to end.
struct CHolderState {
    enum ECommand { eAcquire, eRelease, eQuit };

    ~CHolderState() {
        for (HANDLE handle : {hMutex, hCommand, hDone})
            if (handle != nullptr) CloseHandle(handle);
    }

    HANDLE hMutex = nullptr;
    HANDLE hCommand = nullptr;  // auto-reset: a command is waiting
    HANDLE hDone = nullptr;     // auto-reset: the command is carried out
    // Written by the lock before it signals hCommand, read by the holder
    // after its wait; the results the other way round with hDone.
    ECommand eCommand = eQuit;
    DWORD uWaitMs = 0;
    DWORD uResult = WAIT_FAILED;
    DWORD uError = 0;
};

DWORD WINAPI HoldMutex(void* pParameter) {
    auto* pShared = static_cast<std::shared_ptr<CHolderState>*>(pParameter);
    {
        std::shared_ptr<CHolderState> pState = std::move(*pShared);
        delete pShared;
        bool held = false;
        for (;;) {
            WaitForSingleObject(pState->hCommand, INFINITE);
            CHolderState::ECommand command = pState->eCommand;
            if (command == CHolderState::eQuit) break;
            if (command == CHolderState::eAcquire) {
                DWORD result = WaitForSingleObject(pState->hMutex, pState->uWaitMs);
                pState->uError = result == WAIT_FAILED ? GetLastError() : 0;
                pState->uResult = result;
                held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
            } else if (held) {
                ReleaseMutex(pState->hMutex);
                held = false;
            }
            SetEvent(pState->hDone);
        }
        if (held) ReleaseMutex(pState->hMutex);
    }
    // Drops the reference StartHolder took for this thread: the module
    // stays loaded until the thread no longer runs its code.
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&HoldMutex), &module))
        FreeLibraryAndExitThread(module, 0);
    return 0;
}

// What is left of the wait, for WaitForSingleObject.
DWORD RemainingMs(uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    if (timeoutMs == INFINITE) return INFINITE;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

}  // namespace

class CSystemLock {
public:
    ~CSystemLock() {
        if (m_bHolderRunning) Send(CHolderState::eQuit, false);
        if (m_pHolderView != nullptr) UnmapViewOfFile(m_pHolderView);
        if (m_hHolderSection != nullptr) CloseHandle(m_hHolderSection);
    }

    bool Open(const std::wstring& name) {
        m_HolderName = name + cwszHolderSuffix;
        m_pState->hMutex = CreateMutexW(nullptr, FALSE, name.c_str());
        m_pState->hCommand = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_pState->hDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (m_pState->hMutex == nullptr || m_pState->hCommand == nullptr || m_pState->hDone == nullptr) {
            common::SetLastWin32Error(GetLastError());
            return false;
        }
        return true;
    }

    bool Acquire(DWORD waitMs) {
        if (!m_bHolderRunning && !StartHolder()) return false;
        m_pState->uWaitMs = waitMs;
        Send(CHolderState::eAcquire, true);
        DWORD result = m_pState->uResult;
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            RecordHolder(GetCurrentProcessId());
            return true;
        }
        common::SetLastWin32Error(result == WAIT_TIMEOUT ? static_cast<DWORD>(common::cuErrorTimeout)
                                                         : m_pState->uError);
        return false;
    }

    void Release() {
        RecordHolder(0);
        Send(CHolderState::eRelease, true);
    }

    // The id the holder recorded; 0 when no section exists (nobody took the
    // lock since every holder's handle closed).
    uint32_t ReadHolder() const noexcept {
        HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, m_HolderName.c_str());
        if (section == nullptr) return 0;
        uint32_t uHolder = 0;
        if (const void* pView = MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(LONG))) {
            uHolder = static_cast<uint32_t>(*static_cast<const volatile LONG*>(pView));
            UnmapViewOfFile(pView);
        }
        CloseHandle(section);
        return uHolder;
    }

private:
    // Best effort: a lock works without the record. The section is made by
    // the first holder and kept open by this object from then on.
    void RecordHolder(DWORD uProcessId) noexcept {
        if (m_pHolderView == nullptr) {
            if (uProcessId == 0) return;
            m_hHolderSection =
                CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), m_HolderName.c_str());
            if (m_hHolderSection == nullptr) return;
            m_pHolderView = MapViewOfFile(m_hHolderSection, FILE_MAP_WRITE, 0, 0, sizeof(LONG));
            if (m_pHolderView == nullptr) {
                CloseHandle(m_hHolderSection);
                m_hHolderSection = nullptr;
                return;
            }
        }
        InterlockedExchange(static_cast<volatile LONG*>(m_pHolderView), static_cast<LONG>(uProcessId));
    }

    bool StartHolder() {
        auto* pShared = new (std::nothrow) std::shared_ptr<CHolderState>(m_pState);
        if (pShared == nullptr) {
            common::SetLastWin32Error(common::cuErrorNotEnoughMemory);
            return false;
        }
        HMODULE module = nullptr;  // the thread's reference to this module
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&HoldMutex), &module);
        HANDLE thread =
            CreateThread(nullptr, 64 * 1024, &HoldMutex, pShared, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) {
            common::SetLastWin32Error(GetLastError());
            if (module != nullptr) FreeLibrary(module);
            delete pShared;
            return false;
        }
        CloseHandle(thread);
        m_bHolderRunning = true;
        return true;
    }

    void Send(CHolderState::ECommand command, bool wait) {
        m_pState->eCommand = command;
        SetEvent(m_pState->hCommand);
        if (wait) WaitForSingleObject(m_pState->hDone, INFINITE);
    }

    std::shared_ptr<CHolderState> m_pState = std::make_shared<CHolderState>();
    bool m_bHolderRunning = false;
    std::wstring m_HolderName;
    HANDLE m_hHolderSection = nullptr;
    void* m_pHolderView = nullptr;
};

void CSystemLockDeleter::operator()(CSystemLock* pLock) const noexcept { delete pLock; }

SystemLockPtr OpenSystemLock(const std::string& name, std::string& path, std::string&) {
    std::string objectName = std::string(cszNamespace) + "\\" + name;
    SystemLockPtr pLock(new CSystemLock);
    if (!pLock->Open(Widen(objectName))) return nullptr;
    path = objectName;
    return pLock;
}

bool AcquireSystemLock(CSystemLock& lock, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    return lock.Acquire(RemainingMs(timeoutMs, deadline));
}

uint32_t ReadSystemLockHolder(const CSystemLock& lock) noexcept { return lock.ReadHolder(); }

void ReleaseSystemLock(CSystemLock& lock) noexcept { lock.Release(); }

std::string NamedLockDirectory(std::string*) { return cszNamespace; }

}  // namespace platform
