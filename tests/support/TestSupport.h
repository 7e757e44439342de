// Helpers shared by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvotest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// Changes the current directory for the object's lifetime.
class CChangeDir {
public:
    explicit CChangeDir(const std::string& path);
    ~CChangeDir();
    CChangeDir(const CChangeDir&) = delete;
    CChangeDir& operator=(const CChangeDir&) = delete;

private:
    std::string m_Previous;
};

// Sets (value non-null) or clears an environment variable for the object's
// lifetime, then puts the old state back.
class CScopedEnv {
public:
    CScopedEnv(const char* name, const char* value);
    ~CScopedEnv();
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

private:
    std::string m_Name;
    std::optional<std::string> m_Old;
};

// Directory of the built programs and the shared library.
// Sets or removes an environment variable of this process (seen by
// std::getenv and by child processes).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Whether this process can make symbolic links (not under Wine, nor on
// Windows without the privilege); tests of what links must not do skip
// where there can be none.
bool SymbolicLinksWork();

std::string BinDir();

// Runs a shell command, returning its exit status and capturing its stdout.
int RunCommand(const std::string& command, std::string* output = nullptr);

std::string ReadFile(const std::string& path);

// Runs body in a child process under another user and group id (needs root);
// the child's exit status is the result (0: passed, 90: the ids could not be
// changed, 99: the child did not exit normally).
int RunAsUser(unsigned uid, const std::function<int()>& body);

// The what() text of the exception f throws, or "<no exception>".
std::string MessageOf(const std::function<void()>& f);
void WriteFile(const std::string& path, const std::string& bytes);

// n bytes of a seeded pseudo-random sequence (incompressible test content).
std::string RandomBytes(size_t n, unsigned seed);
// The four little-endian bytes of v.
std::string LE32(uint32_t v);

// Every entry below root, one line each in name order, without following a
// link anywhere: name, type and permission bits, and the content of a file
// or the target of a link. Two equal listings mean nothing below changed.
// Files named in skip (relative to root) are listed without their content.
std::string TreeListing(const std::string& root, const std::vector<std::string>& skip = {});

// A process id that is not in use (a child that has been reaped).
int DeadProcessId();

// Whether a death test's exit status is that of a process ended by an
// unhandled invalid memory access (SIGSEGV on POSIX, the exception code
// 0xC0000005 on Windows).
bool DiedOfAccessViolation(int status);

}  // namespace korvotest
