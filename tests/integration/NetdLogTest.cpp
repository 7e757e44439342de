// The log of korvo-netd as an operator reads it: every line starts with the
// time and the level; at level info an install is a few lines per
// connection, its file blocks summed up in one traffic line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "NetdProcess.h"
#include "platform/SocketStartup.h"

using netdtest::CNetdProcess;
using netdtest::Quote;

namespace {

TEST(NetdLogTest, InfoLevelSumsFileBlocksUpPerConnectionAndEveryLineHasTimeAndLevel) {
    platform::SocketStartup();
    korvotest::CTempDir dir;
    const std::string root = dir / "root";
    netdtest::MakeNetworkRoot(root, 7);
    korvotest::RunCommand("mkdir -p " + Quote(dir / "tree") + " " + Quote(dir / "run") + " " + Quote(dir / "client"));
    // 3 + 1 + 1 blocks of 32 KiB.
    korvotest::WriteFile(dir / "tree/a.bin", korvotest::RandomBytes(70000, 1));
    korvotest::WriteFile(dir / "tree/b.bin", korvotest::RandomBytes(100, 2));
    korvotest::WriteFile(dir / "tree/c.bin", korvotest::RandomBytes(32768, 3));
    netdtest::Netd("app create " + Quote(root) + " 300 Game --depot 301");
    netdtest::Netd("depot publish " + Quote(root) + " 301 " + Quote(dir / "tree"));
    {
        // The fifth argument sets the log level to info, the level at which file-block replies
        // must show up only as sums in traffic lines.
        CNetdProcess netd(root, dir / "run", {}, {}, "info");
        std::string output;
        ASSERT_EQ(netdtest::RunKorvo(dir / "client", netd.ClientConfigPath(), "update 300 " + Quote(dir / "game"),
                                     &output),
                  0)
            << output;
        // The server is stopped and must exit with 0 before its log is read, so the checks below
        // see all it wrote.
        netd.Signal("TERM");
        ASSERT_EQ(netd.WaitForExit(), 0);

        // Every line must match this: a UTC time with milliseconds, one of four levels, a token
        // without spaces, then the message.
        const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warn|info|debug) \S+ .*)");
        // Captures the replies, blocks and bytes of one connection's traffic line for cs-1; the
        // seconds must have three decimals.
        const std::regex traffic(R"(.* info cs-1 127\.0\.0\.1:\d+ traffic replies=(\d+) blocks=(\d+) bytes=(\d+) seconds=\d+\.\d{3})");
        std::istringstream in(netd.Log());
        unsigned uBlocks = 0, uTrafficLines = 0;
        for (std::string text; std::getline(in, text);) {
            EXPECT_TRUE(std::regex_match(text, line)) << text;
            // The test counts a "command=7" text at info as a file-blocks reply logged on its own.
            EXPECT_EQ(text.find("command=7"), std::string::npos) << "a file-blocks reply at level info: " << text;
            std::smatch m;
            if (!std::regex_match(text, m, traffic)) continue;
            ++uTrafficLines;
            // Block counts are summed over all traffic lines, since the install may use more than
            // one connection.
            uBlocks += static_cast<unsigned>(std::stoul(m[2]));
            // A loose lower bound of 50 bytes per block on the bytes of the same line.
            EXPECT_GT(std::stoull(m[3]), std::stoull(m[2]) * 50) << text;
        }
        EXPECT_GE(uTrafficLines, 1u) << netd.Log();
        // Five is the 3 + 1 + 1 blocks of the published tree.
        EXPECT_EQ(uBlocks, 5u) << netd.Log();
    }
    platform::SocketCleanup();
}

}  // namespace
