#include "LibraryLoader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/ModulePath.h"

namespace korvo {

namespace {
template <typename T>
T Resolve(void* handle, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("the library does not export ") + name);
    return reinterpret_cast<T>(symbol);
}
}  // namespace

CLibraryLoader::CLibraryLoader(const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        const char* env = std::getenv("KORVO_LIBRARY");
        file = (env != nullptr && *env != '\0') ? env : platform::ExecutableDirectory() + "/libKorvoAPIUpdater.so";
    }
    // RTLD_NODELETE: the library's update worker may still be returning from
    // its thread when the host is done with it; its code must stay mapped
    // until the process ends.
    m_pHandle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (m_pHandle == nullptr) throw std::runtime_error("cannot load " + file + ": " + ::dlerror());
    CheckForUpdate = Resolve<bool (*)()>(m_pHandle, "CheckForUpdate");
    RunUpdate = Resolve<bool (*)()>(m_pHandle, "RunUpdate");
    CreateInterface = Resolve<void* (*)(const char*)>(m_pHandle, "CreateInterface");
}

CLibraryLoader::~CLibraryLoader() {
    if (m_pHandle != nullptr) ::dlclose(m_pHandle);
}

}  // namespace korvo
