// The sweep of what replacements leave behind, as every backend must do it
// (the POSIX build runs it against posix/, the Windows build under Wine
// against win32/): which process counts as gone, and which names go.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/InstallDirectory.h"
#include "platform/ReplaceFile.h"
#include "platform/TemporaryNames.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::detail::IsProcessGone;
using platform::detail::OwnProcessId;

TEST(StaleTemporaries, OnlyAnEndedProcessIsGone) {
    EXPECT_FALSE(IsProcessGone(OwnProcessId()));
    EXPECT_FALSE(IsProcessGone(0));  // no process a name was made by
    EXPECT_TRUE(IsProcessGone(static_cast<unsigned long>(korvotest::DeadProcessId())));
}

// Files and folders of ended processes go, with what is in them; names of
// this process and names that only look alike stay. A ".old" file (a
// replaced program) goes only where replacements leave such files.
TEST(StaleTemporaries, TheSweepRemovesWhatEndedProcessesLeft) {
    korvotest::CTempDir dir;
    const std::string dead = std::to_string(korvotest::DeadProcessId());
    const std::string self = std::to_string(OwnProcessId());
    const std::string old = "lib.dll." + dead + ".5.0123abcd.old";
    std::vector<std::string> gone = {"a.dll." + dead + ".0.0123abcd.tmp", "data." + dead + ".12.DEADBEEF.tmp"};
    std::vector<std::string> kept = {"b.dll." + self + ".1.00000000.tmp", "d.dll." + dead + ".3.0123abc.tmp",
                                      "e.dll." + dead + ".x.0123abcd.tmp", "." + dead + ".4.0123abcd.tmp",
                                      "plain.tmp", "f.dll." + dead + ".6.0123abcd.bak"};
    (platform::detail::LeavesReplacedFilesAside() ? gone : kept).push_back(old);
    fs::create_directories(dir / "sub");
    korvotest::WriteFile(dir / ("sub/" + gone[0]), "partial");
    fs::create_directories(dir / ("sub/" + gone[1] + "/inner"));
    korvotest::WriteFile(dir / ("sub/" + gone[1] + "/inner/file"), "x");
    korvotest::WriteFile(dir / ("sub/" + old), "old image");
    for (const std::string& name : kept) korvotest::WriteFile(dir / ("sub/" + name), "x");

    platform::CInstallDirectory root;
    ASSERT_EQ(root.Open(dir.Path()), 0);
    EXPECT_EQ(root.RemoveStaleTemporaries("sub"), gone.size());
    for (const std::string& name : gone) EXPECT_FALSE(fs::exists(dir / ("sub/" + name))) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / ("sub/" + name))) << name;
    // RemoveReplacedFiles sweeps a directory by its path: nothing is left.
    EXPECT_EQ(platform::RemoveReplacedFiles(dir / "sub"), 0u);
}

}  // namespace
