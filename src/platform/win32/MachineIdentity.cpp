#include "platform/MachineIdentity.h"

#include "platform/win32/Utf.h"

namespace platform {

namespace {

std::string Trimmed(const std::string& text) {
    const char* const blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A short string value of a key below HKEY_LOCAL_MACHINE, read from the
// 64-bit view of the registry (where the system keeps it) even in a 32-bit
// process; empty when missing, not a string or longer than 255 characters.
std::string LocalMachineString(const wchar_t* keyName, const wchar_t* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return {};
    wchar_t buffer[256] = {};
    DWORD type = 0;
    DWORD bytes = sizeof buffer - sizeof(wchar_t);  // room for a terminator the value may lack
    LONG result = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ) return {};
    return Narrow(std::wstring(buffer, wcsnlen(buffer, bytes / sizeof(wchar_t))));
}

// A directory named by an environment variable, when it is an absolute
// path ("X:\..." or "\\server\...").
std::string AbsoluteFromEnvironment(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    if (n == 0 || n >= size) return {};
    value.resize(n);
    bool absolute = (value.size() >= 3 && value[1] == L':' && (value[2] == L'\\' || value[2] == L'/')) ||
                    (value.size() >= 2 && (value[0] == L'\\' || value[0] == L'/') && value[0] == value[1]);
    return absolute ? Narrow(value) : std::string();
}

}  // namespace

std::string ReadMachineId() {
    return Trimmed(LocalMachineString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid"));
}

std::string UserConfigDirectory() {
    std::string roaming = AbsoluteFromEnvironment(L"APPDATA");
    if (!roaming.empty()) return roaming;
    std::string profile = AbsoluteFromEnvironment(L"USERPROFILE");
    if (profile.empty()) return {};
    if (profile.back() == '\\' || profile.back() == '/') profile.pop_back();
    return profile + "\\AppData\\Roaming";
}

}  // namespace platform
