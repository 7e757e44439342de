/*
 * Reads this machine's identifier from a registry value, trimmed of surrounding blanks, and finds
 * the user's configuration directory from environment variables. UserConfigDirectory prefers
 * APPDATA, then USERPROFILE with "\AppData\Roaming" appended; a variable is used only when it
 * holds an absolute path, and an empty result means neither did.
 */
#include "platform/MachineIdentity.h"

#include "platform/SystemRegistry.h"
#include "platform/win32/Utf.h"

namespace platform {

namespace {

// Empty or all-blank text gives an empty string; " ab\n" gives "ab".
std::string Trimmed(const std::string& text) {
    const char* const blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A directory named by an environment variable, when it is an absolute
// path ("X:\..." or "\\server\...").
std::string AbsoluteFromEnvironment(const wchar_t* name) {
    // With no buffer the call returns the size including the terminating null; 0 means unset or
    // empty.
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    // n >= size means the value no longer fit (it grew between the calls), so it is treated as
    // unset.
    if (n == 0 || n >= size) return {};
    value.resize(n);
    // "C:\Users\x" and "\\host\share" qualify; "C:x" and "dir\x" do not.
    bool absolute = (value.size() >= 3 && value[1] == L':' && (value[2] == L'\\' || value[2] == L'/')) ||
                    (value.size() >= 2 && (value[0] == L'\\' || value[0] == L'/') && value[0] == value[1]);
    return absolute ? Narrow(value) : std::string();
}

}  // namespace

// A missing value gives an empty string.
std::string ReadMachineId() {
    // The system's view of the key, also from a 32-bit process.
    return Trimmed(ReadRegistryString(ERegistryRoot::eLocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid")
                       .value_or(std::string()));
}

std::string UserConfigDirectory() {
    std::string roaming = AbsoluteFromEnvironment(L"APPDATA");
    if (!roaming.empty()) return roaming;
    std::string profile = AbsoluteFromEnvironment(L"USERPROFILE");
    if (profile.empty()) return {};
    // One trailing separator is dropped, so "C:\Users\x\" gives "C:\Users\x\AppData\Roaming".
    if (profile.back() == '\\' || profile.back() == '/') profile.pop_back();
    return profile + "\\AppData\\Roaming";
}

}  // namespace platform
