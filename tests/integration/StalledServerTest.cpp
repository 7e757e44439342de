// Every server role of the network stalled, right after accept or in the
// middle of a reply: `korvo check` and `korvo self-update` end with a network
// error (exit status 2 and an ERROR line) instead of waiting for ever, within
// the no-progress timeout per stalled exchange plus a margin.
#include <gtest/gtest.h>

#include <chrono>

#include "integration/RunUpdateSupport.h"

namespace runupdatetest {
namespace {

TEST(StalledServerTest, EachRoleStalledAfterAcceptOrMidReplyEndsTheCommandWithANetworkError) {
    const struct {
        const char* fault;
        const char* command;
        int exchanges;  // stalled exchanges the client waits through at most
    } cases[] = {
        {"directory-stall", "check", 1},  {"directory-stall-reply", "check", 1},
        {"config-stall", "check", 1},     {"config-stall-reply", "check", 1},
        {"csds-stall", "self-update", 2}, {"csds-stall-reply", "self-update", 2},
        // Cell selection asks a public content server for its cell, then the
        // download asks it for the file: two stalled exchanges.
        {"pcs-stall", "self-update", 2},  {"pcs-stall-reply", "self-update", 2},
    };
    const int cnTimeoutSeconds = 1;
    const auto margin = std::chrono::seconds(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        CNetwork network;
        network.Publish(7, Quote(network.MakeTree("v7", {{"KorvoAPIUpdater.dll", "library"}})));
        network.Start(std::string("--fault ") + c.fault);
        CClient client(network);
        // Korvo.cfg in the current directory wins over the one of the network.
        korvotest::WriteFile(client.Path("Korvo.cfg"), korvotest::ReadFile(network.ClientConfig()) +
                                                           "NetworkNoProgressTimeoutSeconds=" +
                                                           std::to_string(cnTimeoutSeconds) + "\n");
        std::string out;
        auto start = std::chrono::steady_clock::now();
        int status = client.Run(c.command, &out);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find("ERROR: "), std::string::npos) << out;
        EXPECT_LT(elapsed, std::chrono::seconds(cnTimeoutSeconds * c.exchanges) + margin) << out;
        EXPECT_GE(elapsed, std::chrono::milliseconds(900)) << "the fault did not stall: " << out;
    }
}

}  // namespace
}  // namespace runupdatetest
