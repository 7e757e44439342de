// The parts of the test helpers that differ between systems, for Windows:
// temporary directories, environment variables, child processes and file
// listings.
#include "support/SystemSupport.h"
#include "support/TestSupport.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace korvotest {

CTempDir::CTempDir() {
    static std::atomic<unsigned> s_Count{0};
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "korvo-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(s_Count++) + "-" + std::to_string(random() % 1000000);
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) {
            m_Path = (base / name).generic_string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

CScopedEnv::CScopedEnv(const char* name, const char* value) : m_Name(name) {
    if (const char* old = std::getenv(name)) m_Old = old;
    // An empty value removes the variable.
    _putenv_s(name, value != nullptr ? value : "");
}

CScopedEnv::~CScopedEnv() { _putenv_s(m_Name.c_str(), m_Old ? m_Old->c_str() : ""); }

// _putenv_s changes the C runtime's copy and the process environment.
void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = _popen(command.c_str(), "rb");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = _pclose(pipe);
    if (output != nullptr) *output = text;
    return status;
}

// Another user cannot be taken on by a test process here.
int RunAsUser(unsigned, const std::function<int()>&) { return 99; }

// Windows keeps no mode bits: the listing shows the kind and the read-only
// attribute in the same octal form.
unsigned ListingMode(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return 0;
    const bool readOnly = (st.permissions() & fs::perms::owner_write) == fs::perms::none;
    return fs::is_directory(st) ? 040755u : fs::is_symlink(st) ? 0120777u : readOnly ? 0100444u : 0100644u;
}

int DeadProcessId() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    wchar_t command[] = L"cmd.exe /c exit 0";
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process))
        throw std::runtime_error("cannot start a child process");
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return int(process.dwProcessId);
}

bool DiedOfAccessViolation(int status) { return static_cast<unsigned>(status) == 0xC0000005u; }

}  // namespace korvotest
