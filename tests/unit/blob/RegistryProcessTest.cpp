// The registry shared between processes: children are this test binary run
// again with a filter that selects RegistryChild.Run and an environment that
// says what to do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RegistryTestSupport.h"
#include "blob/CBlobRegistry.h"
#include "support/TestSupport.h"

using common::CBlobRegistry;
using common::KeyPtr;
using korvotest::CTempDir;
using korvotest::RunCommand;

namespace {

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The shell command that runs this binary as a child in the given mode.
std::string ChildCommand(const std::string& mode, const std::string& file, const std::string& marker,
                         const std::string& log) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return "KORVO_REGISTRY_CHILD=" + mode + " KORVO_REGISTRY_FILE=" + Quote(file) +
           " KORVO_REGISTRY_MARKER=" + Quote(marker) + " " + Quote(self) +
           " --gtest_filter=RegistryChild.Run >" + Quote(log) + " 2>&1";
}

bool WaitForFile(const std::string& path, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Child side; does nothing unless started by one of the tests below.
TEST(RegistryChild, Run) {
    std::string mode = Env("KORVO_REGISTRY_CHILD");
    if (mode.empty()) GTEST_SKIP() << "runs only as a child of the registry process tests";
    std::string file = Env("KORVO_REGISTRY_FILE");
    if (mode == "increment") {
        // Read and write under one held key, so the pair is one step for
        // every other process. The long timeout keeps a loaded machine from
        // turning waiting into failure; lost updates are what is tested.
        CBlobRegistry registry(file, false, 20000);
        for (int i = 0; i < 500; ++i) {
            KeyPtr top = registry.OpenKey("");
            uint32_t count = top->ValueExists("count") ? top->ReadNumberValue("count") : 0;
            std::this_thread::sleep_for(std::chrono::microseconds(300));  // widens the window a race needs
            top->SetNumberValue("count", count + 1);
        }
    } else if (mode == "hold") {
        CBlobRegistry registry(file, false, 1000);
        KeyPtr top = registry.OpenKey("");
        top->SetNumberValue("held", 1);
        std::vector<uint8_t> big(200000, 0x5a);
        top->SetBinaryValue("big", big.data(), uint32_t(big.size()));
        korvotest::WriteFile(Env("KORVO_REGISTRY_MARKER"), "holding");
        std::this_thread::sleep_for(std::chrono::seconds(60));  // killed long before
        FAIL() << "the holder was not killed";
    } else {
        FAIL() << "unknown mode " << mode;
    }
}

TEST(RegistryProcesses, TwoProcessesIncrementingUnderAHeldKeyLoseNothing) {
    CTempDir dir;
    std::string file = dir / "Shared.blob";
    // The children name the file by different paths; they share one lock.
    std::string other = dir / "sub/../Shared.blob";
    std::filesystem::create_directory(dir / "sub");
    std::string command = ChildCommand("increment", file, "", dir / "a.log") + " & a=$!; " +
                          ChildCommand("increment", other, "", dir / "b.log") + " & b=$!; " +
                          "wait $a; sa=$?; wait $b; sb=$?; exit $((sa | sb))";
    int status = RunCommand(command);
    EXPECT_EQ(status, 0) << korvotest::ReadFile(dir / "a.log") << korvotest::ReadFile(dir / "b.log");

    CBlobRegistry registry(file, true, 1000);
    EXPECT_EQ(registry.ReadNumberValue("", "count"), 1000u);
    std::string bytes = korvotest::ReadFile(file);
    EXPECT_EQ(bytes.size(), registrytest::ImageSizeFromHeader(bytes));
}

TEST(RegistryProcesses, HolderInAnotherProcessBlocksUntilKilledThenFileIsIntact) {
    CTempDir dir;
    std::string file = dir / "Held.blob";
    {
        CBlobRegistry registry(file, false, 1000);
        registry.SetStringValue("", "before", "kept");
    }
    std::string pid;
    ASSERT_EQ(RunCommand(ChildCommand("hold", file, dir / "marker", dir / "hold.log") + " & echo $!", &pid), 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    ASSERT_FALSE(pid.empty());
    struct CKillAtEnd {
        std::string pid;
        ~CKillAtEnd() { RunCommand("kill -9 " + pid + " 2>/dev/null"); }
    } killAtEnd{pid};
    ASSERT_TRUE(WaitForFile(dir / "marker", std::chrono::seconds(60))) << korvotest::ReadFile(dir / "hold.log");

    // The holder keeps the file open with its growth area mapped.
    std::string whileHeld = korvotest::ReadFile(file);
    EXPECT_GT(whileHeld.size(), registrytest::ImageSizeFromHeader(whileHeld));

    // Timeout 0 fails at once, a short timeout fails after waiting.
    for (uint32_t timeout : {0u, 150u}) {
        SCOPED_TRACE(timeout);
        CBlobRegistry registry(file, false, timeout);
        registrytest::ExpectThrows<common::CInUseException>(
            [&] { registry.KeyExists(""); }, "The registry is in use by another process, timeout expired");
    }

    ASSERT_EQ(RunCommand("kill -9 " + pid), 0);
    // The operating system drops the dead holder's locks: the next opener
    // gets in within its one-second timeout and sees what was written.
    CBlobRegistry registry(file, false, 1000);
    EXPECT_EQ(registry.GetStringValue("", "before"), "kept");
    EXPECT_EQ(registry.ReadNumberValue("", "held"), 1u);
    EXPECT_EQ(registry.ReadBinaryValue("", "big").size(), 200000u);
    std::string bytes = korvotest::ReadFile(file);
    EXPECT_EQ(bytes.size(), registrytest::ImageSizeFromHeader(bytes));
}

}  // namespace
