// A system handle owned by a portable class: a file descriptor on POSIX, a
// HANDLE on Windows. The value is kept in an integer as wide as a pointer, so
// a Windows handle is never cut; -1 means none (on Windows that is
// INVALID_HANDLE_VALUE; the backend's own owner, CHandle, never gives a null
// one). Only the backends look at the value; the portable code moves and
// closes it.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

using NativeHandle = intptr_t;
inline constexpr NativeHandle cNoHandle = -1;

// Closes a handle that is not cNoHandle; the system's own result (0, else a
// C library error number). Each backend implements it.
int CloseNativeHandle(NativeHandle handle) noexcept;

class CNativeHandle {
public:
    CNativeHandle() = default;
    explicit CNativeHandle(NativeHandle handle) noexcept { Reset(handle); }
    ~CNativeHandle() { Reset(); }
    CNativeHandle(CNativeHandle&& other) noexcept : m_Handle(other.Release()) {}
    CNativeHandle& operator=(CNativeHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    CNativeHandle(const CNativeHandle&) = delete;
    CNativeHandle& operator=(const CNativeHandle&) = delete;

    NativeHandle Get() const noexcept { return m_Handle; }
    bool Valid() const noexcept { return m_Handle != cNoHandle; }
    NativeHandle Release() noexcept { return std::exchange(m_Handle, cNoHandle); }
    // Closes the handle held (its result is lost; Close reports it) and
    // takes the new one.
    void Reset(NativeHandle handle = cNoHandle) noexcept {
        if (Valid()) CloseNativeHandle(m_Handle);
        m_Handle = handle;
    }
    // Closes the handle held, giving the system's result (0 when none).
    int Close() noexcept {
        if (!Valid()) return 0;
        return CloseNativeHandle(Release());
    }

private:
    NativeHandle m_Handle = cNoHandle;
};

}  // namespace platform
