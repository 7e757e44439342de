// A whole application update through the shared library against korvo-netd:
// an application of two depots, published with korvo-netd, installed by
// korvo update (CreateInterface, StartUpdate, GetUpdateStatus) byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "blob/CBlobRegistry.h"

#include "NetdProcess.h"
#include "support/SmallFileSystem.h"

using netdtest::CNetdProcess;
using netdtest::Netd;
using netdtest::Quote;

namespace {

// Reads korvo's JSON lines; fails unless every line is an object, the states
// go 1 then 2, and the percentage never decreases and ends at 100. Prints
// the result's ok flag.
constexpr const char* cszCheckProgress = R"(python3 -c '
import json, sys
objects = [json.loads(l) for l in sys.stdin.read().splitlines()]
steps = [o for o in objects if o["type"] == "progress"]
states = [o["state"] for o in steps]
assert states == sorted(states) and set(states) <= {1, 2} and states[-1] == 2, states
percents = [o["percent"] for o in steps]
assert percents == sorted(percents) and percents[-1] == 100.0, percents
print("ok" if objects[-1]["ok"] else "failed " + objects[-1]["error"])
')";

class AppUpdateInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Dir / "root";
        netdtest::MakeNetworkRoot(m_Root, 7, "ContentServerPort=0\n");
        korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "run") + " " + Quote(m_Dir / "client") + " " +
                              Quote(m_Dir / "src7/sub") + " " + Quote(m_Dir / "src8"));
        korvotest::WriteFile(m_Dir / "src7/game.bin", std::string(200000, 'g') + "end");
        korvotest::WriteFile(m_Dir / "src7/sub/readme.txt", "two depots\n");
        korvotest::WriteFile(m_Dir / "src8/extra.dat", std::string(70000, '\x07'));
        Netd("app create " + Quote(m_Root) + " 7 Game --depot 7 --depot 8:extra");
        Netd("depot publish " + Quote(m_Root) + " 7 " + Quote(m_Dir / "src7"));
        Netd("depot publish " + Quote(m_Root) + " 8 " + Quote(m_Dir / "src8"));
    }


    int Korvo(const std::string& configPath, const std::string& arguments, std::string* output) {
        return netdtest::RunKorvo(m_Dir / "client", configPath, arguments, output);
    }

    korvotest::CTempDir m_Dir;
    std::string m_Root;
};

TEST_F(AppUpdateInstallTest, TwoDepotsInstallByteForByte) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    std::string output;
    ASSERT_EQ(netdtest::RunKorvo(m_Dir / "client", netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "game") + " --json",
                                 &output, std::string(" 2>/dev/null | ") + cszCheckProgress),
              0)
        << output;
    EXPECT_EQ(output, "ok\n");
    for (const char* name : {"game.bin", "sub/readme.txt"})
        EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/" + name), korvotest::ReadFile(m_Dir / "src7/" + name)) << name;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/extra/extra.dat"), korvotest::ReadFile(m_Dir / "src8/extra.dat"));

    {
        common::CBlobRegistry record(m_Dir / "game/InstallRecord.blob", true, 1000);
        uint32_t uVersion = 0;
        for (const char* depot : {"7", "8"}) {
            uVersion = 0;
            record.GetNumberValue(depot, "InstalledVersion", &uVersion);
            EXPECT_EQ(uVersion, 1u) << depot;
            EXPECT_FALSE(record.GetStringValue(depot, "AppName").empty()) << depot;
        }
        EXPECT_EQ(record.GetStringValue("", "EngineAppID"), "7");
        EXPECT_FALSE(record.ValueExists("7", "DirtyInstall"));
        EXPECT_FALSE(record.ValueExists("8", "DirtyInstall"));
    }

    // A damaged file is found and fetched again by korvo verify.
    korvotest::WriteFile(m_Dir / "game/sub/readme.txt", "two depotZ\n");
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "verify 7 " + Quote(m_Dir / "game"), &output), 0) << output;
    EXPECT_NE(output.find("repaired sub/readme.txt"), std::string::npos) << output;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/sub/readme.txt"), "two depots\n");

    // Without a terminal or --json: a line per status change, then the result
    // (paced, so that the run outlasts a few steps of the output).
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "plain") + " --limit-rate 400000", &output), 0)
        << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("(^|\n) *[0-9]+\\.[0-9]% [^\n]+\n"))) << output;
    EXPECT_NE(output.find("Updated application 7 in " + m_Dir / "plain" + ": "), std::string::npos) << output;

    // Single files come from whichever depot holds them, with their progress.
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "download 7 extra.dat " + Quote(m_Dir / "one.dat"), &output), 0) << output;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "one.dat"), std::string(70000, '\x07'));
    EXPECT_NE(output.find("of 70000 bytes"), std::string::npos) << output;
    EXPECT_EQ(Korvo(netd.ClientConfigPath(), "download 7 missing.dat " + Quote(m_Dir / "none"), &output), 2);
    EXPECT_NE(output.find("File not found"), std::string::npos) << output;
}

// A version published while the server runs is installed by the next run
// itself (the run asks for the announced record before it chooses versions),
// and the upgrade removes what the new version lacks.
TEST_F(AppUpdateInstallTest, AVersionPublishedMeanwhileIsInstalledByTheNextRun) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    std::string output;
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "game"), &output), 0) << output;
    korvotest::WriteFile(m_Dir / "src7/game.bin", "version two");
    korvotest::RunCommand("rm " + Quote(m_Dir / "src7/sub/readme.txt"));
    Netd("depot publish " + Quote(m_Root) + " 7 " + Quote(m_Dir / "src7"));
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "game"), &output), 0) << output;
    EXPECT_NE(output.find("from version 1 to version 2"), std::string::npos) << output;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/game.bin"), "version two");
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "game/sub/readme.txt"));
}

// korvo verify names each file it put in place anew or rewrote by its
// installed name, and apart from those the files whose content was right but
// whose mode it restored; part files of the run are never named.
TEST_F(AppUpdateInstallTest, VerifyReportsRepairsAndRestoredModesByInstalledName) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    std::string output;
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "game"), &output), 0) << output;
    const std::string game = m_Dir / "game";
    // Same size, one byte changed; a folder where a file belongs; a file
    // nobody may read; a part file of a download that no longer runs.
    korvotest::WriteFile(game + "/sub/readme.txt", "two depotZ\n");
    korvotest::RunCommand("rm " + Quote(game + "/extra/extra.dat") + " && mkdir -p " +
                          Quote(game + "/extra/extra.dat/inner") + " && chmod 0 " + Quote(game + "/game.bin") +
                          " && echo junk > " + Quote(game + "/sub/gone.txt.korvo-part"));
    const std::string result = R"( --json 2>/dev/null | python3 -c '
import json, sys
r = [json.loads(l) for l in sys.stdin.read().splitlines()][-1]
print(r["ok"], r["repaired"], r["modes_restored"])
')";
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "verify 7 " + Quote(game) + result, &output), 0) << output;
    EXPECT_EQ(output, "True ['extra/extra.dat', 'sub/readme.txt'] ['game.bin']\n");
    EXPECT_EQ(korvotest::ReadFile(game + "/extra/extra.dat"), std::string(70000, '\x07'));
    EXPECT_EQ(korvotest::ReadFile(game + "/sub/readme.txt"), "two depots\n");
    EXPECT_FALSE(std::filesystem::exists(game + "/sub/gone.txt.korvo-part"));
    EXPECT_EQ(std::filesystem::status(game + "/game.bin").permissions(), std::filesystem::perms(0644));

    korvotest::RunCommand("chmod 0 " + Quote(game + "/game.bin"));
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "verify 7 " + Quote(game), &output), 0) << output;
    EXPECT_NE(output.find("\nrestored mode game.bin\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("repaired"), std::string::npos) << output;
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "verify 7 " + Quote(game), &output), 0) << output;
    EXPECT_NE(output.find("nothing needed repair"), std::string::npos) << output;
}

// Upgrades through korvo: a folder that becomes a file, folders the new
// version no longer has (removed, or kept with one line when the user put
// something in them), and a verify afterwards that finds nothing to do.
TEST_F(AppUpdateInstallTest, UpgradesChangeTheShapeOfTheTree) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "src7/a") + " " + Quote(m_Dir / "src7/old"));
    korvotest::WriteFile(m_Dir / "src7/a/x", "x");
    korvotest::WriteFile(m_Dir / "src7/old/o.txt", "o");
    Netd("depot publish " + Quote(m_Root) + " 7 " + Quote(m_Dir / "src7"));
    std::string output;
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "game"), &output), 0) << output;
    korvotest::WriteFile(m_Dir / "game/old/mine.txt", "mine");

    korvotest::RunCommand("rm -r " + Quote(m_Dir / "src7/a") + " " + Quote(m_Dir / "src7/old") + " " +
                          Quote(m_Dir / "src7/sub"));
    korvotest::WriteFile(m_Dir / "src7/a", "a is a file now");
    Netd("depot publish " + Quote(m_Root) + " 7 " + Quote(m_Dir / "src7"));
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "game"), &output), 0) << output;
    EXPECT_NE(output.find("Kept folder " + m_Dir / "game/old" +
                          ": it holds files that were not installed by this application\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/a"), "a is a file now");
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "game/sub"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "game/old/o.txt"));
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/old/mine.txt"), "mine");

    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "verify 7 " + Quote(m_Dir / "game"), &output), 0) << output;
    EXPECT_NE(output.find("nothing needed repair"), std::string::npos) << output;
    EXPECT_EQ(output.find("Kept folder"), std::string::npos) << output;
}

// An upgrade that needs more room than the target's file system has fails
// before it changes anything: the installed files, the purged ones included,
// and the install record stay as they were.
TEST_F(AppUpdateInstallTest, NotEnoughSpaceFailsBeforeAnythingChanges) {
    korvotest::CSmallFileSystem fs(4u << 20);
    if (!fs.Available()) GTEST_SKIP() << fs.Reason();
    CNetdProcess netd(m_Root, m_Dir / "run");
    std::string output;
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(fs / "game"), &output), 0) << output;
    const std::string before = korvotest::TreeListing(fs.Path());
    korvotest::WriteFile(m_Dir / "src7/game.bin", std::string(6u << 20, 'x'));  // changed: purged, then fetched
    Netd("depot publish " + Quote(m_Root) + " 7 " + Quote(m_Dir / "src7"));
    EXPECT_NE(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(fs / "game"), &output), 0) << output;
    EXPECT_NE(output.find("free"), std::string::npos) << output;
    EXPECT_EQ(korvotest::TreeListing(fs.Path()), before);
}

// On a terminal korvo draws a bar that it redraws in place, with the
// percentage, bytes, rate and time left.
TEST_F(AppUpdateInstallTest, TerminalShowsAProgressBar) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const std::string underTerminal = R"(python3 -c '
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out = b""
while True:
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    out += data
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode("latin-1"))
sys.exit(os.waitstatus_to_exitcode(status))
' )";
    std::string output;
    ASSERT_EQ(korvotest::RunCommand("cd " + Quote(m_Dir / "client") + " && KorvoInstallPath=" + Quote(m_Dir / "client") +
                                        " KORVO_CLIENT_CONFIG_FILE=" + Quote(netd.ClientConfigPath()) + " " +
                                        underTerminal + korvotest::BinDir() + "/korvo update 7 " +
                                        Quote(m_Dir / "game") + " 2>/dev/null",
                                    &output),
              0)
        << output;
    EXPECT_NE(output.find("\r["), std::string::npos) << output;
    EXPECT_NE(output.find("100.0%"), std::string::npos) << output;
    EXPECT_NE(output.find(" left"), std::string::npos) << output;
    EXPECT_NE(output.find("Updated application 7"), std::string::npos) << output;
}

// The rate limit paces the whole update: 270003 bytes at 100000 bytes per
// second cannot take less than 2.7 s from the first byte.
TEST_F(AppUpdateInstallTest, RateLimitPacesTheDownload) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "game") + " --limit-rate 100000", &output), 0)
        << output;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << output;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/game.bin"), korvotest::ReadFile(m_Dir / "src7/game.bin"));
}

}  // namespace
