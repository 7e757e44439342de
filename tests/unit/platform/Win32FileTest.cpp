// The file operations of the Windows backend that have no POSIX counterpart:
// replacing a running program or a loaded library, exclusive opens and
// whole-file creation, read-only files, and links (junctions, or Unix links
// under Wine) inside an installation directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Win32Error.h"
#include "platform/InstallDirectory.h"
#include "platform/LocalName.h"
#include "platform/MappedFile.h"
#include "platform/ReplaceFile.h"
#include "platform/win32/Handles.h"
#include "support/TestSupport.h"

#include <winioctl.h>  // needs the Windows headers first

using korvotest::CTempDir;
using korvotest::ReadFile;
using korvotest::WriteFile;
namespace fs = std::filesystem;

namespace {

std::wstring Wide(const std::string& path) { return fs::path(path).wstring(); }

std::wstring OwnExecutable() {
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

// Starts a copy of this test program that lists the tests and exits.
bool StartSelf(const std::wstring& exe, DWORD flags, PROCESS_INFORMATION& process) {
    std::wstring command = L"\"" + exe + L"\" --gtest_list_tests --gtest_filter=-*";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, flags | CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &process) != FALSE;
}

// A process started suspended, ended with the object.
struct CSuspendedProcess {
    PROCESS_INFORMATION process{};
    explicit CSuspendedProcess(const std::wstring& exe) {
        if (!StartSelf(exe, CREATE_SUSPENDED, process)) process = PROCESS_INFORMATION{};
    }
    ~CSuspendedProcess() {
        if (process.hProcess == nullptr) return;
        ::TerminateProcess(process.hProcess, 0);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
};

// The id of a process that has ended.
unsigned long DeadProcessId() {
    PROCESS_INFORMATION process{};
    if (!StartSelf(OwnExecutable(), 0, process)) return 0;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return process.dwProcessId;
}

std::set<std::string> Names(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// Every file below root with its content, so that a change shows.
std::string Snapshot(const std::string& root) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        text += entry.path().string() + (entry.is_regular_file() ? "=" + ReadFile(entry.path().string()) : "/") + "\n";
    return text;
}

// Under Wine, the Unix name of a Windows path; empty elsewhere.
std::string UnixName(const std::wstring& path) {
    using UnixNameOf = char*(CDECL*)(LPCWSTR);
    FARPROC pProc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    auto pUnixName = reinterpret_cast<UnixNameOf>(reinterpret_cast<void (*)()>(pProc));
    char* pName = pUnixName != nullptr ? pUnixName(path.c_str()) : nullptr;
    if (pName == nullptr) return {};
    std::string name = pName;
    ::HeapFree(::GetProcessHeap(), 0, pName);
    return name;
}

// Under Wine, starts a Unix program with the arguments. Wine cannot wait for
// one: the caller looks for its effect.
bool RunUnix(const std::string& program, const std::vector<std::string>& arguments) {
    using DosNameOf = WCHAR*(CDECL*)(LPCSTR);
    FARPROC pProc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name");
    auto pDosName = reinterpret_cast<DosNameOf>(reinterpret_cast<void (*)()>(pProc));
    WCHAR* pProgram = pDosName != nullptr ? pDosName(program.c_str()) : nullptr;
    if (pProgram == nullptr) return false;
    const std::wstring dosProgram = pProgram;
    ::HeapFree(::GetProcessHeap(), 0, pProgram);
    std::wstring command = fs::path(program).filename().wstring();
    for (const std::string& argument : arguments) command += L" \"" + fs::path(argument).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(dosProgram.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

bool WaitUntil(const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 200; ++attempt, ::Sleep(25))
        if (done()) return true;
    return false;
}

// Makes a link at link to the existing target: a junction for a directory
// (any user may make one), else a symbolic link; under Wine, which makes
// neither, a Unix symbolic link through the Unix ln. False when nothing
// works here.
bool MakeLink(const std::string& link, const std::string& target, bool bDirectory) {
    const std::wstring wideLink = Wide(link), wideTarget = Wide(fs::absolute(target).string());
    if (bDirectory && ::CreateDirectoryW(wideLink.c_str(), nullptr)) {
        HANDLE dir = ::CreateFileW(wideLink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        const std::wstring substitute = L"\\??\\" + wideTarget;
        // REPARSE_DATA_BUFFER of a mount point: substitute name, then print name.
        std::vector<WORD> data(8 + substitute.size() + 1 + wideTarget.size() + 1, 0);
        auto* pHeader = reinterpret_cast<DWORD*>(data.data());
        pHeader[0] = IO_REPARSE_TAG_MOUNT_POINT;
        data[2] = WORD(8 + (substitute.size() + wideTarget.size() + 2) * 2);
        data[4] = 0;
        data[5] = WORD(substitute.size() * 2);
        data[6] = WORD((substitute.size() + 1) * 2);
        data[7] = WORD(wideTarget.size() * 2);
        std::memcpy(&data[8], substitute.data(), substitute.size() * 2);
        std::memcpy(&data[8 + substitute.size() + 1], wideTarget.data(), wideTarget.size() * 2);
        DWORD returned = 0;
        const bool bMade = dir != INVALID_HANDLE_VALUE &&
                           ::DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, data.data(), DWORD(8 + data[2]), nullptr, 0,
                                             &returned, nullptr);
        if (dir != INVALID_HANDLE_VALUE) ::CloseHandle(dir);
        if (bMade) return true;
        ::RemoveDirectoryW(wideLink.c_str());
    }
    if (::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(), bDirectory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) &&
        ::GetFileAttributesW(wideLink.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    // Under Wine: a Unix link, made by the Unix ln.
    const std::string unixTarget = UnixName(wideTarget), unixLink = UnixName(Wide(fs::absolute(link).string()));
    return !unixTarget.empty() && RunUnix("/bin/ln", {"-s", unixTarget, unixLink}) && WaitUntil([&] {
        return ::GetFileAttributesW(wideLink.c_str()) != INVALID_FILE_ATTRIBUTES;
    });
}

// The links a test made, removed (never what they point at) when it ends:
// under Wine by the Unix rm, since Wine would act on the target.
class CLinks {
public:
    ~CLinks() {
        for (const std::string& link : m_Made) {
            const std::wstring wide = Wide(link);
            if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
            const std::string unixLink = UnixName(wide);
            if (!unixLink.empty()) {
                if (RunUnix("/bin/rm", {"-f", unixLink}))
                    WaitUntil([&] { return ::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES; });
            } else if (!::RemoveDirectoryW(wide.c_str())) {
                ::DeleteFileW(wide.c_str());
            }
        }
    }
    bool Make(const std::string& link, const std::string& target, bool bDirectory) {
        if (!MakeLink(link, target, bDirectory)) return false;
        m_Made.push_back(link);
        return true;
    }

private:
    std::vector<std::string> m_Made;
};

}  // namespace

// Windows lets a running program or a loaded library be renamed but not
// replaced: the old file moves aside under a ".old" name and the new one
// takes its place; the ".old" file goes once nothing uses it.
TEST(Win32ReplaceFile, RunningProgramsAndLoadedLibrariesAreReplaced) {
    CTempDir dir;
    const std::string exe = dir / "app.exe", library = dir / "lib.dll";
    ASSERT_TRUE(::CopyFileW(OwnExecutable().c_str(), Wide(exe).c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(OwnExecutable().c_str(), Wide(library).c_str(), FALSE));
    CSuspendedProcess running(Wide(exe));
    ASSERT_NE(running.process.hProcess, nullptr);
    HMODULE hLibrary = ::LoadLibraryExW(Wide(library).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(hLibrary, nullptr);

    for (const std::string& target : {exe, library}) {
        SCOPED_TRACE(target);
        platform::CReplaceFile file;
        ASSERT_EQ(file.Open(target), 0);
        ASSERT_EQ(file.Write("new content", 11), 0);
        ASSERT_EQ(file.Commit(), 0);
        EXPECT_EQ(ReadFile(target), "new content");
    }
    // Each old image stays aside while in use, and only then.
    std::vector<std::string> asides;
    for (const std::string& name : Names(dir.Path()))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".old") == 0) asides.push_back(name);
    ASSERT_EQ(asides.size(), 2u);
    EXPECT_EQ(asides[0].rfind("app.exe." + std::to_string(::GetCurrentProcessId()) + ".", 0), 0u) << asides[0];
    EXPECT_EQ(asides[1].rfind("lib.dll." + std::to_string(::GetCurrentProcessId()) + ".", 0), 0u) << asides[1];
    EXPECT_EQ(platform::RemoveReplacedFiles(dir.Path()), 0u);  // this process's own, and in use

    // Left behind by a process that has ended: removed once unused.
    const std::string orphan = "lib.dll." + std::to_string(DeadProcessId()) + ".0.0123abcd.old";
    ASSERT_TRUE(::MoveFileW(Wide(dir / asides[1]).c_str(), Wide(dir / orphan).c_str()));
    EXPECT_EQ(platform::RemoveReplacedFiles(dir.Path()), 0u);
    EXPECT_TRUE(fs::exists(dir / orphan));
    ::FreeLibrary(hLibrary);
    EXPECT_EQ(platform::RemoveReplacedFiles(dir.Path()), 1u);
    EXPECT_FALSE(fs::exists(dir / orphan));
}

// A read-only file is replaced and stays read-only; one is removed like any
// other file (Windows refuses both by default).
TEST(Win32ReplaceFile, ReadOnlyFilesAreReplacedAndRemoved) {
    CTempDir dir;
    WriteFile(dir / "a.txt", "old");
    WriteFile(dir / "b.txt", "old");
    for (const char* name : {"a.txt", "b.txt"})
        ASSERT_TRUE(::SetFileAttributesW(Wide(dir / name).c_str(), FILE_ATTRIBUTE_READONLY));
    platform::CReplaceFile file;
    ASSERT_EQ(file.Open(dir / "a.txt"), 0);
    ASSERT_EQ(file.Write("new", 3), 0);
    ASSERT_EQ(file.Commit(), 0);
    EXPECT_EQ(ReadFile(dir / "a.txt"), "new");
    EXPECT_NE(::GetFileAttributesW(Wide(dir / "a.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    platform::CInstallDirectory root;
    ASSERT_EQ(root.Open(dir.Path()), 0);
    EXPECT_EQ(root.RemoveFile("b.txt"), 0);
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"a.txt"}));  // nothing left aside
    ASSERT_TRUE(::SetFileAttributesW(Wide(dir / "a.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
}

// CreateNew makes the file under its name only once complete (through a
// temporary file, removed again), and holds it exclusively; views follow
// their access.
TEST(Win32MappedFile, CreateNewAppearsWholeAndTheOpenIsExclusive) {
    CTempDir dir;
    const std::string path = dir / "data.blob";
    const std::string stale = "data.blob." + std::to_string(DeadProcessId()) + ".0.0123abcd.tmp";
    const std::string live = "data.blob." + std::to_string(::GetCurrentProcessId()) + ".9.0123abcd.tmp";
    WriteFile(dir / stale, "partial");
    WriteFile(dir / live, "in progress");
    {
        platform::CMappedFile file;
        ASSERT_TRUE(file.CreateNew(path, "initial", 7)) << common::GetLastWin32Error();
        EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"data.blob", live}));
        char buffer[16] = {};
        uint32_t uRead = 0;
        ASSERT_TRUE(file.ReadAt(0, buffer, sizeof buffer, &uRead));
        EXPECT_EQ(std::string(buffer, uRead), "initial");

        platform::CMappedFile second;
        for (auto access : {platform::CMappedFile::eReadOnly, platform::CMappedFile::eReadWrite}) {
            EXPECT_FALSE(second.OpenExisting(path, access));
            EXPECT_EQ(common::GetLastWin32Error(), common::cuErrorSharingViolation);
        }
        EXPECT_FALSE(second.CreateNew(path, "other", 5));
        EXPECT_EQ(common::GetLastWin32Error(), common::cuErrorAlreadyExists);
        EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"data.blob", live}));

        // A read-write view longer than the file extends it first.
        ASSERT_TRUE(file.Map(4096));
        uint64_t uSize = 0;
        ASSERT_TRUE(file.GetSize(&uSize));
        EXPECT_EQ(uSize, 4096u);
        file.Data()[0] = 'I';
        ASSERT_TRUE(file.Flush());
        file.Unmap();
        ASSERT_TRUE(file.Truncate(7));
    }
    EXPECT_EQ(ReadFile(path), "Initial");
    // A read-only view is copy-on-write: the file keeps its content.
    platform::CMappedFile reader;
    ASSERT_TRUE(reader.OpenExisting(path, platform::CMappedFile::eReadOnly));
    EXPECT_FALSE(reader.Map(8));
    ASSERT_TRUE(reader.Map(7));
    reader.Data()[0] = 'X';
    reader.Close();
    EXPECT_EQ(ReadFile(path), "Initial");
    platform::CMappedFile missing;
    EXPECT_FALSE(missing.OpenExisting(dir / "no-such-dir/x.blob", platform::CMappedFile::eReadWrite));
    EXPECT_EQ(common::GetLastWin32Error(), common::cuErrorFileNotFound);
}

// No operation inside an installation directory goes through a link on the
// way, and a link at the name is looked at, replaced or removed itself,
// never read or changed through. Wine acts on a link's target through any
// handle, so there a link at the name is refused instead of removed.
TEST(Win32InstallDirectory, LinksAreNeverFollowed) {
    CTempDir dir;
    const std::string root = dir / "root", sentinel = dir / "sentinel";
    fs::create_directories(root + "/real");
    fs::create_directories(sentinel + "/dir");
    WriteFile(sentinel + "/dir/inner", "outside inner");
    WriteFile(sentinel + "/file", "outside");
    CLinks links;
    if (!links.Make(root + "/link-dir", sentinel + "/dir", true)) GTEST_SKIP() << "links cannot be made here";
    const bool bFileLink = links.Make(root + "/link-file", sentinel + "/file", false);
    const std::string before = Snapshot(sentinel);
    platform::CInstallDirectory install;
    ASSERT_EQ(install.Open(root), 0);

    int error = 0;
    const std::vector<std::pair<const char*, std::function<int()>>> cases = {
        {"status", [&] { platform::CEntryStatus s; return install.Status("link-dir/inner", s); }},
        {"list", [&] { std::vector<platform::CDirectoryEntry> e; return install.List("link-dir", e); }},
        {"create directories", [&] { return install.CreateDirectories("link-dir/new"); }},
        {"open a subdirectory", [&] { platform::CInstallDirectory sub; return install.OpenSubdirectory("link-dir/new", sub); }},
        {"open a linked subdirectory", [&] { platform::CInstallDirectory sub; return install.OpenSubdirectory("link-dir", sub); }},
        {"open for reading", [&] { std::FILE* f = install.OpenRegularFile("link-dir/inner", error); return f ? 0 : error; }},
        {"open", [&] { platform::CInstallFile f; return install.OpenFile("link-dir/inner", platform::CInstallDirectory::EOpen::eOpenOrCreate, f); }},
        {"set mode", [&] { return install.SetMode("link-dir/inner", true, false); }},
        {"remove file", [&] { return install.RemoveFile("link-dir/inner"); }},
        {"remove tree", [&] { return install.RemoveTree("link-dir/inner"); }},
        {"rename", [&] { return install.Rename("link-dir/inner", "stolen"); }},
        {"replace", [&] { platform::CReplaceFile f; return f.Open(install, "link-dir/inner"); }},
    };
    for (const auto& [what, operation] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(operation(), ELOOP);
    }
    platform::CEntryStatus status;
    ASSERT_EQ(install.Status("link-dir", status), 0);
    EXPECT_EQ(status.eKind, platform::EEntryKind::eLink);
    if (bFileLink) {
        ASSERT_EQ(install.Status("link-file", status), 0);
        EXPECT_EQ(status.eKind, platform::EEntryKind::eLink);
        EXPECT_EQ(install.OpenRegularFile("link-file", error), nullptr);
        EXPECT_EQ(error, ELOOP);
        EXPECT_EQ(install.SetMode("link-file", true, false), ELOOP);
        platform::CReplaceFile file;
        ASSERT_EQ(file.Open(install, "link-file"), 0);
        ASSERT_EQ(file.Write("new", 3), 0);
        ASSERT_EQ(file.Commit(), 0);
        ASSERT_EQ(install.Status("link-file", status), 0);
        EXPECT_EQ(status.eKind, platform::EEntryKind::eFile);
        EXPECT_EQ(ReadFile(root + "/link-file"), "new");
    }
    const int removed = install.RemoveTree("link-dir");
    EXPECT_TRUE(removed == 0 || removed == ELOOP) << removed;
    EXPECT_EQ(Snapshot(sentinel), before);
}

// Windows files have only the read-only attribute: it is the whole mode, and
// the program bit means nothing.
TEST(Win32InstallDirectory, ModeIsTheReadOnlyAttribute) {
    CTempDir dir;
    WriteFile(dir / "f", "x");
    platform::CInstallDirectory install;
    ASSERT_EQ(install.Open(dir.Path()), 0);
    struct CCase {
        bool bReadOnly, bExecutable;
        uint32_t uMode;
    };
    for (const CCase& c : std::vector<CCase>{{true, true, 0444}, {false, true, 0666}, {true, false, 0444},
                                             {false, false, 0666}}) {
        SCOPED_TRACE(c.uMode);
        EXPECT_EQ(platform::InstalledFileMode(c.bReadOnly, c.bExecutable), c.uMode);
        EXPECT_EQ(install.SetMode("f", c.bReadOnly, c.bExecutable), 0);
        platform::CEntryStatus status;
        ASSERT_EQ(install.Status("f", status), 0);
        EXPECT_EQ(status.uMode, c.uMode);
        EXPECT_EQ((::GetFileAttributesW(Wide(dir / "f").c_str()) & FILE_ATTRIBUTE_READONLY) != 0, c.bReadOnly);
    }
    ASSERT_EQ(install.CreateDirectories("sub"), 0);
    EXPECT_EQ(install.SetMode("sub", true, false), EISDIR);
}

// The names a depot may not bring here are Windows' own.
TEST(Win32LocalName, TheRuleIsWindowsNames) {
    for (const char* name : {"CON", "aux.txt", "a?b", "end.", "end "})
        EXPECT_NE(platform::LocalNameProblem(name), "") << name;
    for (const char* name : {"readme.txt", "Level One.bsp", "con1"})
        EXPECT_EQ(platform::LocalNameProblem(name), "") << name;
}
