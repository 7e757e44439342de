// The parts of the test helpers that differ between systems: temporary
// directories, environment variables, child processes and file listings.
#include "support/SystemSupport.h"
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace korvotest {

CTempDir::CTempDir() {
    // mkdtemp creates the directory with mode 0700 and a unique suffix, so parallel tests get
    // separate directories.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvo-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_Path = buffer.data();
}

CScopedEnv::CScopedEnv(const char* name, const char* value) : m_Name(name) {
    // The old value is copied before setenv can replace the string that getenv returned.
    if (const char* old = std::getenv(name)) m_Old = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

CScopedEnv::~CScopedEnv() {
    // This restores the exact earlier state: a variable that did not exist is removed again rather
    // than left set to an empty value.
    if (m_Old) ::setenv(m_Name.c_str(), m_Old->c_str(), 1);
    else ::unsetenv(m_Name.c_str());
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = ::pclose(pipe);
    if (output != nullptr) *output = text;
    // A command ended by a signal gives -1, the same result as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunAsUser(unsigned uid, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group is set first, because setgid is no longer permitted once setuid has dropped
        // root. The same number serves as both uid and gid.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by a signal, for example an aborted assertion, yields 99.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

unsigned ListingMode(const std::string& path) {
    struct stat st {};
    // lstat examines the link itself, which keeps the listing from following links.
    return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode) : 0;
}

int DeadProcessId() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped by this point, so the id belongs to no live process until the
    // system reuses it.
    return int(pid);
}

// Exit codes do not count; only termination by SIGSEGV does.
bool DiedOfAccessViolation(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV; }

}  // namespace korvotest
