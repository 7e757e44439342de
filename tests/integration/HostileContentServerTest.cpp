// korvo download and korvo update against content servers that misbehave
// on purpose (korvo-netd's cs- faults): each ends in a clear error or the
// right file, within the no-progress timeout, and a server dropped for what
// it sent is named as the reason when no other server is left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "NetdProcess.h"

using netdtest::CNetdProcess;
using netdtest::Netd;
using netdtest::Quote;
namespace fs = std::filesystem;

namespace {

constexpr const char* cszNoServer = "No Korvo Content Servers are available";

// Application 9, its own single depot holding one file of four blocks (file
// id 1), served by one content server with a fault or by that server and a
// sound one, which the client tries second.
class HostileContentServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Dir / "root";
        netdtest::MakeNetworkRoot(m_Root, 7);
        m_Content = korvotest::RandomBytes(3 * 32768 + 500, 23);
        korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "src"));
        korvotest::WriteFile(m_Dir / "src/big.bin", m_Content);
        Netd("app create " + Quote(m_Root) + " 9 Game");
        Netd("depot publish " + Quote(m_Root) + " 9 " + Quote(m_Dir / "src"));
        m_Base = korvotest::ReadFile(m_Root + "/netd.cfg");
    }

    // Serves with content server 1 given the fault and, when bSecond, a
    // sound content server 2.
    std::unique_ptr<CNetdProcess> Serve(const std::string& fault, bool bSecond) {
        korvotest::WriteFile(m_Root + "/netd.cfg", m_Base + "ContentServer.1 CellId=1 Fault=" + fault + "\n" +
                                                       (bSecond ? "ContentServer.2 CellId=1\n" : ""));
        const std::string run = m_Dir / ("run" + std::to_string(++m_iRuns));
        korvotest::RunCommand("mkdir -p " + Quote(run));
        return std::make_unique<CNetdProcess>(m_Root, run);
    }
    // Runs korvo in a new client directory (no ticket remembered), content
    // server 1 tried first, a second without progress ending a wait.
    int Korvo(const CNetdProcess& netd, const std::string& arguments, std::string* output) {
        m_Client = m_Dir / ("client" + std::to_string(++m_iRuns));
        korvotest::RunCommand("mkdir -p " + Quote(m_Client));
        korvotest::WriteFile(m_Client + "/client.cfg", korvotest::ReadFile(netd.ClientConfigPath()) +
                                                           "PreferredContentServerIDs=1\n"
                                                           "NetworkNoProgressTimeoutSeconds=1\n"
                                                           "UpdateRetryPauseSeconds=0\n");
        return netdtest::RunKorvo(m_Client, m_Client + "/client.cfg", arguments, output);
    }

    korvotest::CTempDir m_Dir;
    std::string m_Root, m_Base, m_Content, m_Client;
    int m_iRuns = 0;
};

TEST_F(HostileContentServerTest, KorvoDownloadEndsInAClearErrorOrTheRightFile) {
    const struct {
        const char* pszFault;
        std::string error;  // what follows "korvo: " when it is the only server
    } cases[] = {
        {"refuse-version", cszNoServer},
        {"login-reply:0", cszNoServer},
        {"open-result:1", cszNoServer},
        {"cut-after:100", cszNoServer},       // during the manifest
        {"cut-after:70000", cszNoServer},     // after the first piece
        {"stall", cszNoServer},
        {"stall-reply", cszNoServer},
        {"compression-type:1", cszNoServer},  // raw blocks announced as zlib
        {"corrupt-block", std::string(cszNoServer) +
                              "; a server was dropped because block 0 of file id 1 does not match its signed checksum"},
        // A reply the client cannot read is the server's fault too: the next
        // one is asked.
        {"compression-type:99",
         std::string(cszNoServer) + "; a server was dropped because its reply for file id 1 from block 0 was refused "
                                    "(received unknown compression type)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszFault);
        for (const bool bSecond : {false, true}) {
            SCOPED_TRACE(bSecond ? "with a sound server" : "alone");
            std::unique_ptr<CNetdProcess> pNetd = Serve(c.pszFault, bSecond);
            std::string output;
            const auto start = std::chrono::steady_clock::now();
            const int iStatus = Korvo(*pNetd, "download 9 big.bin got.bin", &output);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // A stalled server costs one timeout per exchange at most.
            EXPECT_LT(elapsed, std::chrono::seconds(30));
            // A stalled server logs nothing: the wait shows it was asked.
            EXPECT_TRUE(pNetd->Log().find(" cs-1 127.0.0.1:") != std::string::npos ||
                        elapsed >= std::chrono::milliseconds(900))
                << "the faulty server was not asked";
            if (bSecond) {
                EXPECT_EQ(iStatus, 0) << output;
                EXPECT_TRUE(fs::exists(m_Client + "/got.bin") && korvotest::ReadFile(m_Client + "/got.bin") == m_Content)
                    << output;
                EXPECT_FALSE(fs::exists(m_Client + "/got.bin.korvo-part"));
            } else {
                EXPECT_EQ(iStatus, 2) << output;
                EXPECT_NE(output.find("korvo: " + c.error + "\n"), std::string::npos) << output;
                EXPECT_FALSE(fs::exists(m_Client + "/got.bin"));
                // What arrived waits for the next run, never more than the file.
                if (fs::exists(m_Client + "/got.bin.korvo-part")) {
                    EXPECT_LE(fs::file_size(m_Client + "/got.bin.korvo-part"), m_Content.size());
                }
            }
        }
    }
}

// The update retries a depot whose servers all failed; the reason the only
// server was dropped in the first attempt is still the reason after the
// second, which finds no server at all.
TEST_F(HostileContentServerTest, KorvoUpdateSaysWhyItsOnlyServerWasDropped) {
    std::unique_ptr<CNetdProcess> pNetd = Serve("corrupt-block", false);
    std::string output;
    EXPECT_EQ(Korvo(*pNetd, "update 9 " + Quote(m_Dir / "game"), &output), 2) << output;
    EXPECT_NE(output.find("korvo: Depot 9 ('Game') was not updated: no content server was available; a server was "
                          "dropped because block 0 of file id 1 does not match its signed checksum\n"),
              std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(m_Dir / "game/big.bin"));
}

}  // namespace
