// A shared library loaded at run time and the addresses of its exports
// (dlopen/dlsym on POSIX, LoadLibrary/GetProcAddress on Windows).
//
// Move-only owner of the loaded library; the destructor closes it. Not
// thread-safe: one object serves one thread at a time.
#pragma once

#include <string>
#include <utility>

namespace platform {

class CDynamicLibrary {
public:
    CDynamicLibrary() noexcept = default;
    ~CDynamicLibrary() { Close(); }
    CDynamicLibrary(CDynamicLibrary&& other) noexcept : m_pHandle(std::exchange(other.m_pHandle, nullptr)) {}
    CDynamicLibrary& operator=(CDynamicLibrary&& other) noexcept {
        if (this != &other) {
            Close();
            m_pHandle = std::exchange(other.m_pHandle, nullptr);
        }
        return *this;
    }
    CDynamicLibrary(const CDynamicLibrary&) = delete;
    CDynamicLibrary& operator=(const CDynamicLibrary&) = delete;

    // Loads the library at path (UTF-8; a name without a directory is looked
    // up the system's way), closing the one held before, and resolves all of
    // its own imports now. With bKeepLoaded the code stays in the process
    // until it ends, whatever Close does: for a library whose threads may
    // still be returning into it when the host is done with it. False with
    // the system's reason in error when it cannot be loaded.
    bool Open(const std::string& path, std::string& error, bool bKeepLoaded = false);
    bool IsOpen() const noexcept { return m_pHandle != nullptr; }
    // The address of an exported symbol; null when it is not exported or no
    // library is open.
    void* Symbol(const char* name) const noexcept;
    void Close() noexcept;

private:
    void* m_pHandle = nullptr;
};

}  // namespace platform
