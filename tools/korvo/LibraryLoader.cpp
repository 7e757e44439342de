#include "LibraryLoader.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/ModulePath.h"

namespace korvo {

namespace {
template <typename T>
T Resolve(const platform::CDynamicLibrary& library, const char* name) {
    void* symbol = library.Symbol(name);
    if (symbol == nullptr) throw std::runtime_error(std::string("the library does not export ") + name);
    return reinterpret_cast<T>(symbol);
}
}  // namespace

CLibraryLoader::CLibraryLoader(const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        const char* env = std::getenv("KORVO_LIBRARY");
        file = (env != nullptr && *env != '\0') ? env : platform::ExecutableDirectory() + "/" KORVO_LIBRARY_FILE_NAME;
    }
    // Kept loaded: the library's update worker may still be returning from
    // its thread when the host is done with it; its code must stay in the
    // process until it ends.
    std::string error;
    if (!m_Library.Open(file, error, true)) throw std::runtime_error("cannot load " + file + ": " + error);
    CheckForUpdate = Resolve<bool (*)()>(m_Library, "CheckForUpdate");
    RunUpdate = Resolve<bool (*)()>(m_Library, "RunUpdate");
    CreateInterface = Resolve<void* (*)(const char*)>(m_Library, "CreateInterface");
}

CLibraryLoader::~CLibraryLoader() = default;

}  // namespace korvo
