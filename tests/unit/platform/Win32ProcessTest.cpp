// What the Windows backend does beyond the portable tests: named mutexes
// that outlive their holders or change threads, fault conversion next to
// the system's own handlers and after a consumed stack guard, standard
// output redirection at the level of handles, and loading libraries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/CConvertedWin32StructuredException.h"
#include "core/Win32Error.h"
#include "platform/DynamicLibrary.h"
#include "platform/FaultTranslator.h"
#include "platform/MachineIdentity.h"
#include "platform/ModulePath.h"
#include "platform/NamedLock.h"
#include "platform/StandardOutputForwarder.h"
#include "platform/StandardOutputRedirect.h"

namespace {

std::string UniqueName(const char* prefix) { return prefix + std::to_string(std::random_device{}()); }

TEST(Win32NamedLock, UnlockOnAnotherThreadLetsTheNextHolderIn) {
    const std::string name = UniqueName("KorvoTestLock_");
    platform::CNamedLock a(name), b(name);
    ASSERT_TRUE(a.Valid());
    EXPECT_EQ(a.Path(), "Local\\" + name);
    EXPECT_EQ(platform::NamedLockDirectory(), "Local");
    std::thread([&] { ASSERT_TRUE(a.Lock(0)); }).join();  // the locking thread is gone
    EXPECT_FALSE(b.TryLock());
    EXPECT_EQ(common::GetLastWin32Error(), common::cuErrorTimeout);
    std::thread([&] { a.Unlock(); }).join();
    EXPECT_TRUE(b.TryLock());
    b.Unlock();
}

TEST(Win32NamedLock, MutexOfADeadHolderCountsAsAcquired) {
    const std::string name = UniqueName("KorvoTestLock_");
    const std::wstring object = L"Local\\" + std::wstring(name.begin(), name.end());
    // Another holder takes the mutex and ends without releasing it.
    HANDLE held = nullptr;
    std::thread([&] { held = CreateMutexW(nullptr, TRUE, object.c_str()); }).join();
    ASSERT_NE(held, nullptr);
    platform::CNamedLock lock(name);
    EXPECT_TRUE(lock.Lock(2000));
    lock.Unlock();
    CloseHandle(held);
}

volatile int g_iDepthLimit = 1 << 30;  // never reached: the stack ends first

// Descends with a kilobyte of stack a level until the stack overflows;
// returns the exception's code.
__attribute__((noinline)) int Descend(int depth) {
    volatile char frame[1024];
    frame[depth % sizeof frame] = 1;
    return depth < g_iDepthLimit ? Descend(depth + 1) + frame[0] : frame[0];
}

uint32_t OverflowCode() {
    int (*volatile descend)(int) = Descend;
    try {
        descend(0);
    } catch (const common::CConvertedWin32StructuredException& e) {
        return e.GetExceptionCode();
    }
    return 0;
}

TEST(Win32FaultTranslator, StackOverflowsAgainOnTheSameThreadAfterItsScopeEnded) {
    // The first overflow consumes the stack's guard; the scope's end puts
    // it back, or the second would have no room to be reported.
    uint32_t codes[2] = {};
    std::thread([&] {
        for (uint32_t& code : codes) {
            platform::CFaultTranslatorScope scope;
            code = OverflowCode();
        }
    }).join();
    EXPECT_EQ(codes[0], common::cuExceptionStackOverflow);
    EXPECT_EQ(codes[1], common::cuExceptionStackOverflow);
}

TEST(Win32FaultTranslator, FaultsTheSystemHandlesItselfAreLeftToIt) {
    // IsBadReadPtr probes the address under its own exception handler; a
    // scope must not turn that fault into an exception.
    bool bad = false;
    bool thrown = false;
    std::thread([&] {
        platform::CFaultTranslatorScope scope;
        try {
            bad = IsBadReadPtr(reinterpret_cast<const void*>(uintptr_t{16}), 4) != 0;
        } catch (...) {
            thrown = true;
        }
    }).join();
    EXPECT_TRUE(bad);
    EXPECT_FALSE(thrown);
}

// Points descriptors 1 and 2 (and the standard handles) at files of their
// own for the test, and puts the originals back afterwards.
class Win32StandardStreams : public testing::Test {
protected:
    void SetUp() override {
        for (int fd : {1, 2}) {
            std::fflush(fd == 1 ? stdout : stderr);
            m_Saved[fd - 1] = _dup(fd);
            int file = _open(Path(fd).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, 0600);
            ASSERT_GE(file, 0);
            ASSERT_EQ(_dup2(file, fd), 0);
            _close(file);
            SetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                         reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
        }
    }

    void TearDown() override {
        for (int fd : {1, 2}) {
            std::fflush(fd == 1 ? stdout : stderr);
            if (m_Saved[fd - 1] < 0) continue;
            _dup2(m_Saved[fd - 1], fd);
            _close(m_Saved[fd - 1]);
            SetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                         reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
            std::filesystem::remove(Path(fd));
        }
    }

    // What reached descriptor fd's file, as bytes.
    std::string Written(int fd) {
        std::fflush(fd == 1 ? stdout : stderr);
        std::ifstream in(Path(fd), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string Path(int fd) const {
        return (std::filesystem::temp_directory_path() / (m_Prefix + std::to_string(fd))).string();
    }

    std::string m_Prefix = UniqueName("korvo-streams-");
    int m_Saved[2] = {-1, -1};
};

TEST_F(Win32StandardStreams, ForwarderPassesTheCRuntimeAndTheHandleOnInOrder) {
    std::string observed;
    platform::CStandardOutputForwarder forwarder([&](const char* p, size_t n) { observed.append(p, n); });
    ASSERT_TRUE(forwarder.IsActive());
    std::printf("one\n");
    std::fflush(stdout);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "two\n", 4, &written, nullptr);
    std::printf("three\n");
    forwarder.Finish();
    std::printf("after\n");
    // Text mode turns the C runtime's line ends into CR LF once, not twice.
    EXPECT_EQ(observed, "one\r\ntwo\nthree\r\n");
    EXPECT_EQ(Written(1), "one\r\ntwo\nthree\r\nafter\r\n");
}

TEST_F(Win32StandardStreams, RedirectSendsStandardOutputToStandardErrorMeanwhile) {
    {
        platform::CStandardOutputRedirect redirect;
        ASSERT_NE(redirect.Output(), stdout);
        std::printf("library\n");
        std::fflush(stdout);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "handle\n", 7, &written, nullptr);
        std::fprintf(redirect.Output(), "host\n");
    }
    std::printf("later\n");
    EXPECT_EQ(Written(2), "library\r\nhandle\n");
    EXPECT_EQ(Written(1), "host\r\nlater\r\n");
}

TEST(Win32DynamicLibrary, LoadsResolvesAndReportsTheSystemsReason) {
    platform::CDynamicLibrary library;
    std::string error;
    ASSERT_TRUE(library.Open("kernel32.dll", error)) << error;
    EXPECT_EQ(library.Symbol("GetTickCount"), reinterpret_cast<void*>(&GetTickCount));
    EXPECT_EQ(library.Symbol("NoSuchExport"), nullptr);
    platform::CDynamicLibrary moved = std::move(library);
    EXPECT_FALSE(library.IsOpen());
    EXPECT_TRUE(moved.IsOpen());

    platform::CDynamicLibrary missing;
    const std::string path = (std::filesystem::temp_directory_path() / "korvo-missing/none.dll").string();
    EXPECT_FALSE(missing.Open(path, error));
    EXPECT_EQ(error.rfind("Win32 Error 126 \"", 0), 0u) << error;
}

TEST(Win32ModulePath, PathsAreWindowsPaths) {
    struct Case {
        const char* path;
        const char* directory;
    };
    const Case cases[] = {
        {"C:\\a\\b.dll", "C:\\a"}, {"C:\\b.dll", "C:\\"},   {"C:/a/b.dll", "C:/a"},
        {"\\b.dll", "\\"},         {"b.dll", "."},          {"\\\\server\\share\\b.dll", "\\\\server\\share"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::DirectoryOf(c.path), c.directory) << c.path;
    // The tests link the library statically: its module is the executable.
    const std::string module = platform::ModuleFileName();
    EXPECT_EQ(module.substr(module.size() - 4), ".exe");
    EXPECT_EQ(platform::ModuleDirectory(), platform::ExecutableDirectory());
    EXPECT_EQ(std::filesystem::path(platform::CurrentDirectory()), std::filesystem::current_path());
}

TEST(Win32MachineIdentity, MachineIdIsTheSystemsGuid) {
    const std::string id = platform::ReadMachineId();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefABCDEF-"), std::string::npos) << id;
}

}  // namespace
