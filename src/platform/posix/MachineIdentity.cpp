/*
 * Reads the machine identifier and finds the user's configuration directory. ReadMachineId returns
 * the trimmed first line of the first of two files that gives a non-empty one. UserConfigDirectory
 * prefers an absolute XDG_CONFIG_HOME; otherwise it appends /.config to the home directory, taken
 * from HOME or else the password database. An empty string means nothing usable was found.
 */
#include "platform/MachineIdentity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform {

namespace {

// First line of the file without surrounding white space; empty when the
// file cannot be read.
std::string FirstLineOf(const char* path) {
    std::ifstream file(path);
    std::string line;
    // Only the first line is read; the rest of the file is ignored.
    if (!file || !std::getline(file, line)) return {};
    const char* const blanks = " \t\r\n\v\f";
    auto first = line.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    // An unset or relative HOME is ignored in favour of the password database.
    if (IsAbsolute(home)) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it gives no limit, and then a 16384-byte buffer is used.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry {};
    struct passwd* pFound = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &pFound) == 0 && pFound != nullptr &&
        IsAbsolute(pFound->pw_dir))
        return pFound->pw_dir;
    return {};
}

}  // namespace

std::string ReadMachineId() {
    // The files are tried in order, and the second is read only when the first yields an empty
    // line.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id = FirstLineOf(path);
        if (!id.empty()) return id;
    }
    return {};
}

std::string UserConfigDirectory() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (IsAbsolute(configHome)) return configHome;
    std::string home = HomeDirectory();
    if (home.empty()) return {};
    // One trailing slash is dropped, so "/home/u/" gives "/home/u/.config".
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + "/.config";
}

}  // namespace platform
