/*
 * Finds where the running code lives. ModuleFileName asks dladdr which loaded object holds a local
 * function, falls back to the process's own executable link, and resolves links with realpath. The
 * directory functions cut that path at its last slash.
 */
#include "platform/ModulePath.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {
// Any symbol of this module; dladdr tells which loaded object holds it.
void ModuleAnchor() {}

std::string RealPath(const char* path) {
    char buffer[PATH_MAX];
    // If resolving fails, for example because the file is gone, the path is returned unresolved
    // rather than empty.
    if (::realpath(path, buffer) != nullptr) return buffer;
    return path;
}
}  // namespace

std::string DirectoryOf(const std::string& path) {
    // For example, "lib.so" gives ".", "/lib.so" gives "/" and "/opt/a/lib.so" gives "/opt/a".
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ModuleFileName() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ModuleAnchor), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0')
        return RealPath(info.dli_fname);
    return RealPath("/proc/self/exe");
}

std::string ModuleDirectory() { return DirectoryOf(ModuleFileName()); }

std::string ExecutableDirectory() { return DirectoryOf(RealPath("/proc/self/exe")); }

std::string CurrentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    return ".";
}

}  // namespace platform
