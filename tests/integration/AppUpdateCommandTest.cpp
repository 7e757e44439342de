// korvo update / download through the shared library's interfaces against
// korvo-netd: machine-readable output stays valid JSON lines whatever the
// outcome and whatever bytes the texts hold.
#include <gtest/gtest.h>

#include <string>

#include "NetdProcess.h"

using netdtest::CNetdProcess;
using netdtest::Quote;

namespace {

// Reads JSON lines on standard input; prints one line per object: its type,
// and for the last object its fields in a fixed form. Fails on any line that
// is not one JSON object, and when a percentage decreases.
constexpr const char* cszCheckJsonLines = R"(python3 -c '
import json, sys
lines = sys.stdin.read().splitlines()
objects = [json.loads(l) for l in lines]
assert all(isinstance(o, dict) for o in objects), "not an object"
last = -1.0
for o in objects:
    if o["type"] == "progress":
        assert o["percent"] >= last, "percentage went down"
        last = o["percent"]
r = objects[-1]
print(r["type"], r["ok"], ascii(r.get("error")), ascii(r.get("file")))
')";

class AppUpdateCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Dir / "root";
        // Application 7 with two depots that no content server holds.
        netdtest::MakeNetworkRoot(m_Root, 7, "App.7 Name=Game InstallDirName=game CurrentVersion=3 Depots=7,8\n"
                                             "App.8 Name=Extra InstallDirName=extra CurrentVersion=2\n");
        korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "run") + " " + Quote(m_Dir / "client"));
    }

    // Runs korvo in the client directory; standard output through the check.
    int Korvo(const std::string& configPath, const std::string& arguments, std::string* checked) {
        korvotest::WriteFile(m_Dir / "client.cfg",
                             korvotest::ReadFile(configPath) + "UpdateRetryPauseSeconds=0\n");
        return netdtest::RunKorvo(m_Dir / "client", m_Dir / "client.cfg", arguments, checked,
                                  std::string(" 2>/dev/null | ") + cszCheckJsonLines);
    }

    korvotest::CTempDir m_Dir;
    std::string m_Root;
};

TEST_F(AppUpdateCommandTest, JsonLinesStayValidForFailuresAndOddBytes) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    std::string checked;
    // The depots cannot be installed: the result says so, every line parses.
    EXPECT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "game") + " --json", &checked), 0) << checked;
    EXPECT_EQ(checked.rfind("result False ", 0), 0u) << checked;
    EXPECT_EQ(checked.find("result False ''"), std::string::npos) << checked;  // an error text is given
    EXPECT_EQ(checked.find("result False None"), std::string::npos) << checked;
    // The command's own status for a failed update is 2.
    EXPECT_EQ(korvotest::RunCommand("cd " + Quote(m_Dir / "client") + " && KorvoInstallPath=" + Quote(m_Dir / "client") +
                                    " KORVO_CLIENT_CONFIG_FILE=" + Quote(m_Dir / "client.cfg") + " " +
                                    korvotest::BinDir() + "/korvo update 7 " + Quote(m_Dir / "game") +
                                    " >/dev/null 2>&1"),
              2);

    // A local file name with quotes, a backslash, a control byte and a byte
    // that is not UTF-8 comes back as the same characters.
    const std::string odd = "a\"b\\c\x01\xff";
    EXPECT_EQ(Korvo(netd.ClientConfigPath(), "download 9 depot/file " + Quote(m_Dir / odd) + " --json", &checked), 0)
        << checked;
    EXPECT_EQ(checked.rfind("result False ", 0), 0u) << checked;
    EXPECT_NE(checked.find("a\"b\\\\c\\x01\\xff'\n"), std::string::npos) << checked;
}

}  // namespace
