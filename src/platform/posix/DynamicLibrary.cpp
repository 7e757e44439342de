/*
 * Wraps dlopen, dlsym and dlclose around a single handle. Open closes any earlier library first.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace platform {

bool CDynamicLibrary::Open(const std::string& path, std::string& error, bool bKeepLoaded) {
    Close();
    // RTLD_NODELETE keeps the code mapped after dlclose.
    m_pHandle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (bKeepLoaded ? RTLD_NODELETE : 0));
    if (m_pHandle != nullptr) return true;
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : "unknown error";
    return false;
}

void* CDynamicLibrary::Symbol(const char* name) const noexcept {
    return m_pHandle != nullptr ? ::dlsym(m_pHandle, name) : nullptr;
}

void CDynamicLibrary::Close() noexcept {
    // The handle is cleared before dlclose, so repeated Close calls do nothing.
    if (m_pHandle != nullptr) ::dlclose(std::exchange(m_pHandle, nullptr));
}

}  // namespace platform
