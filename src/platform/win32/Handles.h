// Private to the Windows backend: the handles that the portable classes keep
// as a NativeHandle (an integer as wide as a pointer), and the Windows
// headers without the macros that would rename platform functions.
// INVALID_HANDLE_VALUE is -1, the portable "none".
#pragma once

#include "platform/NativeHandle.h"
#include "platform/win32/Win32Api.h"

// The portable names of platform:: would collide with these macros.
#undef CreateDirectory
#undef DeleteFile
#undef GetFileAttributes
#undef MoveFile
#undef RemoveDirectory
#undef SetFileAttributes

#include <cstdint>
#include <utility>

namespace platform::win32 {

inline HANDLE ToHandle(NativeHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
inline NativeHandle FromHandle(HANDLE handle) noexcept { return reinterpret_cast<NativeHandle>(handle); }

// An owned handle; null and INVALID_HANDLE_VALUE both mean none.
class CHandle {
public:
    CHandle() = default;
    explicit CHandle(HANDLE handle) noexcept { Reset(handle); }
    ~CHandle() { Reset(); }
    CHandle(CHandle&& other) noexcept : m_Handle(other.Release()) {}
    CHandle& operator=(CHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    HANDLE Get() const noexcept { return m_Handle; }
    bool Valid() const noexcept { return m_Handle != INVALID_HANDLE_VALUE; }
    HANDLE Release() noexcept { return std::exchange(m_Handle, INVALID_HANDLE_VALUE); }
    void Reset(HANDLE handle = INVALID_HANDLE_VALUE) noexcept {
        if (Valid()) ::CloseHandle(m_Handle);
        m_Handle = handle == nullptr ? INVALID_HANDLE_VALUE : handle;
    }

private:
    HANDLE m_Handle = INVALID_HANDLE_VALUE;
};

// A function of ntdll.dll (loaded in every process), or null. The native
// calls are looked up rather than linked, so the library needs no import
// library beyond the usual ones.
template <class TFunction>
TFunction NtdllFunction(const char* name) noexcept {
    FARPROC pProc = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name);
    return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(pProc));
}

}  // namespace platform::win32
