// korvo update against korvo-netd when the inputs are not what they should
// be: depot folders from the server that leave the install directory, an
// install record name that holds a link or a FIFO, an install directory that
// is empty or no folder, two updates of one directory at once, and content
// servers that stream without end. Also korvo-netd serve on a root that is
// not there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>

#include "NetdProcess.h"
#include "blob/CBlobRegistry.h"
#include "support/CTcpServer.h"
#include "net/CWSABUFWrapper.h"
#include "unit/session/SessionTestSupport.h"

using netdtest::CNetdProcess;
using netdtest::Netd;
using netdtest::Quote;
using sessiontest::BE16;
using sessiontest::BE32;
using sessiontest::CStreamingContentServer;
using sessiontest::U8;

namespace {

// Application 7 of two depots: 7 in the install directory, 8 below it in
// "extra", both published.
class InstallationSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Dir / "root";
        netdtest::MakeNetworkRoot(m_Root, 7, "ContentServerPort=0\n");
        korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "run") + " " + Quote(m_Dir / "client") + " " +
                              Quote(m_Dir / "src7") + " " + Quote(m_Dir / "src8") + " " + Quote(m_Dir / "work"));
        korvotest::WriteFile(m_Dir / "src7/game.bin", korvotest::RandomBytes(900000, 7));
        korvotest::WriteFile(m_Dir / "src8/extra.dat", "extra");
        Netd("app create " + Quote(m_Root) + " 7 Game --depot 7 --depot 8:extra");
        Netd("depot publish " + Quote(m_Root) + " 7 " + Quote(m_Dir / "src7"));
        Netd("depot publish " + Quote(m_Root) + " 8 " + Quote(m_Dir / "src8"));
    }


    // korvo in the client directory; standard output and errors in *output.
    int Korvo(const std::string& configPath, const std::string& arguments, std::string* output) {
        return netdtest::RunKorvo(m_Dir / "client", configPath, arguments, output);
    }

    // Replaces depot 8's mount in netd.cfg (the server rereads it).
    void MountDepot8At(const std::string& mount) {
        std::string config = korvotest::ReadFile(m_Root + "/netd.cfg");
        config = std::regex_replace(config, std::regex("Depots=7,8:[^ \n]*"), "Depots=7,8:" + mount);
        korvotest::WriteFile(m_Root + "/netd.cfg", config);
    }

    korvotest::CTempDir m_Dir;
    std::string m_Root;
};

// The mount names of the content description are outside input: a name that
// is not one relative name refuses the update, naming the depot and the
// name, before anything is written anywhere.
TEST_F(InstallationSafetyTest, DepotFoldersFromTheServerNeverLeaveTheInstallDirectory) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const std::string game = m_Dir / "work/game";
    const std::string listing = korvotest::TreeListing(m_Dir / "work");
    for (const std::string& mount : {std::string("../outside"), std::string("x/../../outside"), std::string(".."),
                                     m_Dir / "work/outside"}) {
        SCOPED_TRACE(mount);
        MountDepot8At(mount);
        std::string output;
        EXPECT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(game), &output), 2) << output;
        EXPECT_NE(output.find("korvo: Depot 8 ('Game depot 8') cannot be installed: its folder '" + mount +
                              "' (its mount name) is not a folder inside " + game + ": the name "),
                  std::string::npos)
            << output;
        EXPECT_EQ(korvotest::TreeListing(m_Dir / "work"), listing);
    }
    MountDepot8At("music/sub");
    std::string output;
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(game), &output), 0) << output;
    EXPECT_EQ(korvotest::ReadFile(game + "/music/sub/extra.dat"), "extra");
}

// Whatever is at the install record's name that is no regular file is
// replaced by a record: a link's target (another registry) is never read or
// written, and a FIFO is never waited on.
TEST_F(InstallationSafetyTest, TheInstallRecordIsNeverWrittenThroughALinkOrAFifo) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const std::string other = m_Dir / "Other.blob";
    {
        common::CBlobRegistry registry(other, false, 1000);
        registry.SetStringValue("", "Owner", "someone else");
    }
    const std::string before = korvotest::ReadFile(other);
    korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "linked") + " " + Quote(m_Dir / "fifo"));
    std::filesystem::create_symlink(other, m_Dir / "linked/InstallRecord.blob");
    ASSERT_EQ(::mkfifo((m_Dir / "fifo/InstallRecord.blob").c_str(), 0600), 0);

    for (const char* name : {"linked", "fifo"}) {
        SCOPED_TRACE(name);
        const std::string record = m_Dir / name + "/InstallRecord.blob";
        std::string output;
        ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / name), &output), 0) << output;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
        common::CBlobRegistry registry(record, true, 1000);
        EXPECT_EQ(registry.GetStringValue("", "EngineAppID"), "7");
    }
    EXPECT_EQ(korvotest::ReadFile(other), before);
}

// No directory, a file and a FIFO as the directory are refused at once with
// a message that names them; nothing is written.
TEST_F(InstallationSafetyTest, AnInstallDirectoryThatIsNoFolderIsRefusedAtOnce) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const bool bRootRecord = std::filesystem::exists("/InstallRecord.blob");
    std::string output;
    EXPECT_EQ(Korvo(netd.ClientConfigPath(), "update 7 ''", &output), 2) << output;
    EXPECT_NE(output.find("korvo: DIR is empty: give the installation folder"), std::string::npos) << output;
    EXPECT_EQ(Korvo(netd.ClientConfigPath(), "verify 7 ''", &output), 2) << output;
    EXPECT_EQ(std::filesystem::exists("/InstallRecord.blob"), bRootRecord);

    korvotest::WriteFile(m_Dir / "work/file", "a file");
    ASSERT_EQ(::mkfifo((m_Dir / "work/fifo").c_str(), 0600), 0);
    const std::string listing = korvotest::TreeListing(m_Dir / "work");
    for (const char* name : {"file", "fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "work/" + name), &output), 2) << output;
        EXPECT_NE(output.find("korvo: " + m_Dir / "work/" + name + " is not a folder"), std::string::npos) << output;
        EXPECT_EQ(output.find("blob"), std::string::npos) << output;
    }
    EXPECT_EQ(korvotest::TreeListing(m_Dir / "work"), listing);
}

// Two updates of one directory at once: the second waits for the first,
// saying which process it waits for, and both end well.
TEST_F(InstallationSafetyTest, TwoUpdatesOfOneDirectoryRunOneAfterTheOther) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const std::string game = m_Dir / "work/game";
    // The first is paced (900 kB at 300 kB/s) so that it still runs when the
    // second starts; its install record appears once it holds the lock.
    const std::string first = "echo $$ > " + Quote(m_Dir / "first.pid") + "; exec " + korvotest::BinDir() +
                              "/korvo update 7 " + Quote(game) + " --limit-rate 300000";
    korvotest::RunCommand("cd " + Quote(m_Dir / "client") + " && export KorvoInstallPath=" + Quote(m_Dir / "client") +
                          " KORVO_CLIENT_CONFIG_FILE=" + Quote(netd.ClientConfigPath()) + " && (sh -c " + Quote(first) +
                          " > " + Quote(m_Dir / "first.out") + " 2>&1; echo $? > " + Quote(m_Dir / "first.status") +
                          ") > /dev/null 2>&1 &");
    for (int i = 0; i < 1000 && !std::filesystem::exists(game + "/InstallRecord.blob"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(game + "/InstallRecord.blob")) << korvotest::ReadFile(m_Dir / "first.out");

    std::string output;
    EXPECT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(game), &output), 0) << output;
    for (int i = 0; i < 3000 && !std::filesystem::exists(m_Dir / "first.status"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string firstOutput = korvotest::ReadFile(m_Dir / "first.out");
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "first.status"), "0\n") << firstOutput;
    std::string pid = korvotest::ReadFile(m_Dir / "first.pid");
    pid.erase(pid.find_last_not_of("\n") + 1);
    EXPECT_NE(output.find("Waiting for another update of " + game + " (process " + pid + ") to finish"),
              std::string::npos)
        << output;
    EXPECT_EQ(firstOutput.find("Waiting"), std::string::npos) << firstOutput;
    EXPECT_EQ(korvotest::ReadFile(game + "/game.bin"), korvotest::ReadFile(m_Dir / "src7/game.bin"));
    EXPECT_EQ(korvotest::ReadFile(game + "/extra/extra.dat"), "extra");
}

// What a client that stops reading in time has taken off such a server,
// with everything the two sockets' buffers can hold, stays below this.
constexpr uint64_t cu64ReadBound = uint64_t(64) << 20;

// A content server that streams empty chunks in its manifest reply is
// dropped at the first one; the update and a single-file download go on
// with the other server.
TEST_F(InstallationSafetyTest, AServerStreamingEmptyChunksIsLeftForTheNext) {
    std::string emptyChunks;
    while (emptyChunks.size() < 65536) emptyChunks += BE32(CStreamingContentServer::h) + BE32(0) + BE32(0);
    CStreamingContentServer endless(4, BE32(CStreamingContentServer::h) + BE32(0) + U8(0) + BE32(1000), emptyChunks);
    korvotest::WriteFile(m_Root + "/netd.cfg", korvotest::ReadFile(m_Root + "/netd.cfg") +
                                                   "ContentServer.1 CellId=1 AnnouncedAddress=127.0.0.1:" +
                                                   std::to_string(endless.Endpoint().m_u16Port) + "\nContentServer.2 CellId=1\n");
    CNetdProcess netd(m_Root, m_Dir / "run");
    std::string output;
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "work/game"), &output), 0) << output;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "work/game/game.bin"), korvotest::ReadFile(m_Dir / "src7/game.bin"));
    ASSERT_EQ(Korvo(netd.ClientConfigPath(), "download 7 extra.dat " + Quote(m_Dir / "one.dat"), &output), 0)
        << output;
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "one.dat"), "extra");
    EXPECT_LT(endless.BytesSent(), 2 * cu64ReadBound);
}

// The only content server answers the manifest request with zeros without
// end: the download fails at once with the manifest's error, and what the
// client read, the logout included, stays bounded.
TEST_F(InstallationSafetyTest, ZerosWithoutEndFromTheOnlyServerFailQuickly) {
    CStreamingContentServer zeros(4, "", std::string(65536, '\0'));
    korvotest::WriteFile(m_Root + "/netd.cfg", korvotest::ReadFile(m_Root + "/netd.cfg") +
                                                   "ContentServer.1 CellId=1 AnnouncedAddress=127.0.0.1:" +
                                                   std::to_string(zeros.Endpoint().m_u16Port) + "\n");
    CNetdProcess netd(m_Root, m_Dir / "run");
    std::string output;
    EXPECT_EQ(Korvo(netd.ClientConfigPath(), "download 7 extra.dat " + Quote(m_Dir / "one.dat"), &output), 2)
        << output;
    EXPECT_NE(output.find("korvo: "), std::string::npos) << output;
    EXPECT_LT(zeros.BytesSent(), cu64ReadBound);
    EXPECT_EQ(Korvo(netd.ClientConfigPath(), "update 7 " + Quote(m_Dir / "work/game"), &output), 2) << output;
    EXPECT_LT(zeros.BytesSent(), 2 * cu64ReadBound);
}

// serve on a root that is not there fails and creates nothing (no ROOT/run).
TEST(NetdServeRoot, ARootThatIsNotThereGetsNothingCreated) {
    korvotest::CTempDir dir;
    std::string output;
    EXPECT_EQ(netdtest::RunNetd({"serve", dir / "no/such/root", "--exit-after", "1"}, &output), 1) << output;
    EXPECT_NE(output.find("Network root " + dir / "no/such/root" + " does not exist or is not a folder"),
              std::string::npos)
        << output;
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
    korvotest::WriteFile(dir / "file", "");
    EXPECT_EQ(netdtest::RunNetd({"serve", dir / "file"}, &output), 1) << output;
    EXPECT_FALSE(std::filesystem::exists(dir / "file/run"));
}

}  // namespace
