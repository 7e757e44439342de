// The Windows registry through the ANSI calls (RegOpenKeyExA,
// RegQueryValueExA, RegCreateKeyExA, RegSetValueExA).
#include "platform/SystemRegistry.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <sys/stat.h>

#include <vector>

#include "core/Win32Error.h"

namespace platform {

namespace {

// Any root other than eLocalMachine maps to HKEY_CURRENT_USER.
HKEY RootKey(ERegistryRoot root) { return root == ERegistryRoot::eLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The native view of the machine-wide SOFTWARE key, also for a 32-bit process.
REGSAM View(ERegistryRoot root) { return root == ERegistryRoot::eLocalMachine ? KEY_WOW64_64KEY : 0; }

}  // namespace

// This backend answers true unconditionally; the calls below need no run-time check.
bool HasSystemRegistry() noexcept { return true; }

// Makes two queries: the first, with no buffer, yields the type and byte size, and the second
// fills a buffer one byte longer. A value of any other type gives nullopt without recording an
// error, because result is still ERROR_SUCCESS. REG_EXPAND_SZ text comes back unexpanded.
std::optional<std::string> ReadRegistryString(ERegistryRoot root, const std::string& key, const std::string& name) {
    HKEY hKey = nullptr;
    LONG result = RegOpenKeyExA(RootKey(root), key.c_str(), 0, KEY_QUERY_VALUE | View(root), &hKey);
    if (result != ERROR_SUCCESS) {
        common::SetLastWin32Error(uint32_t(result));
        return std::nullopt;
    }
    std::optional<std::string> value;
    DWORD type = 0;
    DWORD size = 0;
    result = RegQueryValueExA(hKey, name.c_str(), nullptr, &type, nullptr, &size);
    if (result == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // The extra zero byte ends the text when the stored bytes lack one: a 3-byte "abc" fills 3
        // of the 4 bytes. Text stops at the first zero, so an embedded zero cuts it short.
        std::vector<char> data(size_t(size) + 1, '\0');
        result = RegQueryValueExA(hKey, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        // The stored text may or may not end with its zero byte.
        if (result == ERROR_SUCCESS) value = std::string(data.data());
    }
    // Also records a missing value, or a second query that fails because the value grew after the
    // first. Once opened, the key is closed on every path.
    if (result != ERROR_SUCCESS) common::SetLastWin32Error(uint32_t(result));
    RegCloseKey(hKey);
    return value;
}

bool WriteRegistryString(ERegistryRoot root, const std::string& key, const std::string& name, const std::string& value) {
    HKEY hKey = nullptr;
    LONG result = RegCreateKeyExA(RootKey(root), key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE | View(root), nullptr, &hKey, nullptr);
    if (result == ERROR_SUCCESS) {
        // The byte count includes the terminating zero, so "abc" is stored as 4 bytes.
        result = RegSetValueExA(hKey, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                DWORD(value.size() + 1));
        RegCloseKey(hKey);
    }
    if (result != ERROR_SUCCESS) common::SetLastWin32Error(uint32_t(result));
    return result == ERROR_SUCCESS;
}

// Returns seconds as _stat64 reports them, and nullopt on any failure, with no error recorded.
std::optional<int64_t> FileModificationTime(const std::string& path) {
    struct _stat64 st {};
    if (_stat64(path.c_str(), &st) != 0) return std::nullopt;
    return int64_t(st.st_mtime);
}

}  // namespace platform
