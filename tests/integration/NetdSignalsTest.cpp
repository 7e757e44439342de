// korvo-netd under the signals an operator sends: SIGTERM and SIGINT drain
// (no new connections, open ones served until done or the deadline, exit
// status 0, run files removed), SIGHUP reads netd.cfg again at once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "NetdProcess.h"
#include "RawClient.h"
#include "net/CNetworkException.h"
#include "platform/SocketStartup.h"

using netdtest::CNetdProcess;
using netdtest::Quote;
using runupdatetest::CBytes;
using runupdatetest::CRawClient;
using runupdatetest::Framed;

namespace {

class NetdSignalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SocketStartup();
        m_Root = m_Dir / "root";
        m_Run = m_Dir / "run";
        korvotest::RunCommand("mkdir -p " + Quote(m_Run) + " " + Quote(m_Dir / "client"));
    }
    void TearDown() override { platform::SocketCleanup(); }

    bool RunFilesGone() const {
        return !std::ifstream(m_Run + "/ports") && !std::ifstream(m_Run + "/Korvo.cfg") &&
               !std::ifstream(m_Run + "/netd.pid");
    }

    korvotest::CTempDir m_Dir;
    std::string m_Root, m_Run;
};

const CBytes cDirectoryHandshake = {0, 0, 0, 2};
// The counts of connections below are those of the test's clients only.
const std::string cNoHealthChecks = "HealthCheckIntervalMs=0\n";
const CBytes cAskForTheContentServerDirectory = Framed({6});

// A connection open when the stop comes is still served; a new one is
// refused; the process ends with status 0 once the open one is done, and
// leaves no run files. SIGTERM and SIGINT alike.
TEST_F(NetdSignalsTest, StopDrainsOpenConnectionsRefusesNewOnesAndEndsWithZero) {
    for (const char* pszSignal : {"TERM", "INT"}) {
        SCOPED_TRACE(pszSignal);
        netdtest::MakeNetworkRoot(m_Root, 7, cNoHealthChecks);
        CNetdProcess netd(m_Root, m_Run);
        CRawClient open(netd.Endpoint("directory").m_u16Port);
        open.Send(cDirectoryHandshake);
        ASSERT_EQ(open.Read(1), CBytes{1});

        netd.Signal(pszSignal);
        ASSERT_TRUE(netd.WaitForLogLines("netd", "draining: no new connections; 1 open")) << netd.Log();
        EXPECT_THROW(CRawClient(netd.Endpoint("config").m_u16Port), common::CNetworkException);

        open.Send(cAskForTheContentServerDirectory);
        const CBytes reply = open.ReadUntilClosed();
        ASSERT_EQ(reply.size(), 4u + 2 + 6) << "one endpoint";
        EXPECT_EQ(netd.WaitForExit(), 0);
        EXPECT_EQ(netd.CountLogLines("netd", std::string("stopping (SIG") + pszSignal + ")"), 1) << netd.Log();
        EXPECT_EQ(netd.CountLogLines("netd", "stopped: 1 connections finished, 0 cut at the drain deadline"), 1)
            << netd.Log();
        EXPECT_TRUE(RunFilesGone());
        korvotest::RunCommand("rm -rf " + Quote(m_Root) + " " + Quote(m_Run + "/requests.log"));
    }
}

// What is not done by DrainTimeoutMs is cut, and the line names it.
TEST_F(NetdSignalsTest, StopCutsWhatIsNotDoneByTheDeadline) {
    netdtest::MakeNetworkRoot(m_Root, 7, cNoHealthChecks + "DrainTimeoutMs=300\n");
    CNetdProcess netd(m_Root, m_Run);
    CRawClient halfway(netd.Endpoint("directory").m_u16Port);
    halfway.Send(CBytes{0, 0, 0, 2, 0, 0});  // the handshake and half a length
    ASSERT_EQ(halfway.Read(1), CBytes{1});

    netd.Signal("TERM");
    EXPECT_EQ(netd.WaitForExit(), 0);
    EXPECT_EQ(netd.CountLogLines("netd", "stopped: 0 connections finished, 1 cut at the drain deadline (directory "
                                         "127.0.0.1:"),
              1)
        << netd.Log();
    EXPECT_TRUE(halfway.ReadUntilClosed().empty());
    EXPECT_TRUE(RunFilesGone());
}

// A stop in the middle of an update: the update finishes, its tree whole.
TEST_F(NetdSignalsTest, AnUpdateUnderWayWhenTheStopComesFinishes) {
    netdtest::MakeNetworkRoot(m_Root, 7);
    korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "tree"));
    for (int i = 0; i < 24; ++i)
        korvotest::WriteFile(m_Dir / ("tree/part" + std::to_string(i) + ".bin"),
                             korvotest::RandomBytes(1 << 20, static_cast<unsigned>(i)));
    netdtest::Netd("app create " + Quote(m_Root) + " 300 Game --depot 301");
    netdtest::Netd("depot publish " + Quote(m_Root) + " 301 " + Quote(m_Dir / "tree"));
    CNetdProcess netd(m_Root, m_Run);

    int iExit = -1;
    std::string output;
    std::thread update([&] {
        // 24 MiB at 8 MB/s: about 3 s, so that the stop lands in the middle.
        iExit = netdtest::RunKorvo(m_Dir / "client", netd.ClientConfigPath(),
                                   "update 300 " + Quote(m_Dir / "game") + " --limit-rate 8000000", &output);
    });
    // The stop comes once the first blocks have been asked for.
    EXPECT_TRUE(netd.WaitForLogLines("cs-1", "command=7"));
    netd.Signal("TERM");
    update.join();
    ASSERT_EQ(iExit, 0) << output << netd.Log();
    std::string differences;
    EXPECT_EQ(korvotest::RunCommand("diff -r -x InstallRecord.blob " + Quote(m_Dir / "tree") + " " + Quote(m_Dir / "game") + " 2>&1",
                                    &differences),
              0)
        << differences;
    EXPECT_EQ(netd.WaitForExit(), 0);
    EXPECT_EQ(netd.CountLogLines("netd", " 0 cut at the drain deadline"), 1) << netd.Log();
    // Blocks were still served after the stop came.
    const std::string log = netd.Log();
    const size_t uStop = log.find("netd stopping (SIGTERM)");
    ASSERT_NE(uStop, std::string::npos);
    EXPECT_NE(log.find("command=7", uStop), std::string::npos) << "the update was over before the stop";
}

// SIGHUP: an application created while serving is announced at once, before
// any client asks (the config server logs the reload).
TEST_F(NetdSignalsTest, ReloadReadsNetdCfgAtOnce) {
    netdtest::MakeNetworkRoot(m_Root, 7);
    CNetdProcess netd(m_Root, m_Run);
    netdtest::Netd("app create " + Quote(m_Root) + " 300 Game --depot 301");
    netd.Signal("HUP");
    EXPECT_TRUE(netd.WaitForLogLines("config", "reloaded netd.cfg")) << netd.Log();
    EXPECT_EQ(netd.CountLogLines("netd", "reload (SIGHUP)"), 1) << netd.Log();
    // Still serving, with the new application.
    std::string output;
    korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "tree"));
    korvotest::WriteFile(m_Dir / "tree/a.txt", "a");
    netdtest::Netd("depot publish " + Quote(m_Root) + " 301 " + Quote(m_Dir / "tree"));
    ASSERT_EQ(netdtest::RunKorvo(m_Dir / "client", netd.ClientConfigPath(), "update 300 " + Quote(m_Dir / "game"),
                                 &output),
              0)
        << output;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/a.txt"), "a");
}

}  // namespace
