#include "platform/ModulePath.h"

#include "platform/win32/Utf.h"

namespace platform {

namespace {

// Any function of this module; GetModuleHandleEx tells which loaded image
// holds it.
void ModuleAnchor() {}

// The full path of a loaded module (null: the executable); empty on failure.
std::string ModulePath(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::string();
        // A path that does not fit is cut and reported with the full length.
        if (n < buffer.size()) {
            buffer.resize(n);
            return Narrow(buffer);
        }
        if (buffer.size() >= 32768) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    // A root keeps its separator: "\", "C:\".
    if (slash == 0) return path.substr(0, 1);
    if (slash == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, slash);
}

std::string ModuleFileName() {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ModuleAnchor), &module)) {
        std::string path = ModulePath(module);
        if (!path.empty()) return path;
    }
    return ModulePath(nullptr);
}

std::string ModuleDirectory() { return DirectoryOf(ModuleFileName()); }

std::string ExecutableDirectory() { return DirectoryOf(ModulePath(nullptr)); }

std::string CurrentDirectory() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    for (int attempt = 0; size > 0 && attempt < 3; ++attempt) {
        std::wstring buffer(size, L'\0');
        DWORD n = GetCurrentDirectoryW(size, buffer.data());
        if (n == 0) break;
        if (n < size) {
            buffer.resize(n);
            return Narrow(buffer);
        }
        size = n;  // changed meanwhile: n is the size needed now
    }
    return ".";
}

}  // namespace platform
