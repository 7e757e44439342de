// Content-server sessions of the library against korvo-netd's content
// servers: every byte stored for a depot version arrives unchanged through
// the session; a server that refuses and one that breaks off in the middle of
// a reply are passed over, and exactly their tickets are dropped; the block
// types a server may announce are handled as the protocol says. Each with
// the blocks taken from block files and compressed while serving.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "session/CBlockingSession.h"
#include "discovery/CellSelection.h"
#include "net/CNoProgressTimer.h"
#include "integration/BlockFileImage.h"
#include "integration/RunUpdateSupport.h"
#include "time/CTime.h"
#include "unit/session/SessionTestSupport.h"

namespace {

using Varn::CSClient::CBlockingSession;
using Varn::CSClient::RecvBufVector;

constexpr uint32_t cuDepot = 210;
constexpr uint32_t cuVersion = 3;
constexpr uint32_t cuCell = 1;
constexpr uint32_t cuFingerprint = 0xCAFE0042;



std::string AsString(const common::CMallocedBlock& block) {
    return std::string(reinterpret_cast<const char*>(block.Get()), block.Size());
}

// Block files beside the stored files (true) or none (false).
class ContentSessionTest : public sessiontest::CSessionTest, public ::testing::WithParamInterface<bool> {
protected:
    // Stores one depot version the way the publisher lays it out, with block
    // files at the publisher's level when the test runs with them.
    void StoreVersion(const runupdatetest::CNetwork& network) {
        const std::string dir = network.Root() + "/depots/" + std::to_string(cuDepot) + "/" + std::to_string(cuVersion);
        korvotest::RunCommand("mkdir -p " + runupdatetest::Quote(dir + "/files") + " " + runupdatetest::Quote(dir + "/purge"));
        m_Manifest = korvotest::RandomBytes(48, 1) + korvotest::LE32(cuFingerprint) + korvotest::RandomBytes(200, 2);
        m_Checksums = korvotest::RandomBytes(70001, 3);
        m_Purge = korvotest::LE32(4) + korvotest::LE32(9) + korvotest::LE32(11);
        m_Random = korvotest::RandomBytes(70000, 4);
        m_Text = std::string(100000, 'k');
        for (size_t i = 0; i < m_Text.size(); i += 97) m_Text[i] = char('a' + i % 26);
        korvotest::WriteFile(dir + "/manifest.bin", m_Manifest);
        korvotest::WriteFile(dir + "/checksums.bin", m_Checksums);
        korvotest::WriteFile(dir + "/purge/2.bin", m_Purge);
        korvotest::WriteFile(dir + "/files/5", m_Random);
        korvotest::WriteFile(dir + "/files/6", m_Text);
        if (GetParam()) {
            korvotest::WriteFile(dir + "/files/5.blocks", blockfiletest::MakeBlockFile(m_Random, 6));
            korvotest::WriteFile(dir + "/files/6.blocks", blockfiletest::MakeBlockFile(m_Text, 6));
        }
    }
    // The client of this process uses the network (its Korvo.cfg plus extra
    // lines), with a known and recent cell so that no cell selection runs.
    void UseNetwork(const runupdatetest::CNetwork& network, const std::string& extra = "") {
        WriteConfig(korvotest::ReadFile(network.ClientConfig()) + extra);
        m_pRegistry->SetNumberValue("", Varn::cszCellIdValue, cuCell);
        m_pRegistry->SetStringValue("", Varn::cszTimeLastUpdatedCellIdValue, BSL::CTime::Now().ToString());
    }
    // Reads a whole file through the session into one buffer of its size.
    std::string ReadFile(CBlockingSession& session, uint32_t uFileId, size_t uSize) {
        std::string buffer(uSize, '\0');
        RecvBufVector buffers = {{reinterpret_cast<uint8_t*>(buffer.data()), uint32_t(uSize)}};
        uint32_t uDelivered = 0;
        session.ReadFileBlocks(uFileId, 0, buffers, uDelivered, nullptr);
        EXPECT_EQ(uDelivered, uSize);
        return buffer;
    }

    std::string m_Manifest, m_Checksums, m_Purge, m_Random, m_Text;
};

TEST_P(ContentSessionTest, EveryStoredByteArrivesAndTheBadServersAreDroppedExactly) {
    runupdatetest::CNetwork network(
        "ContentServer.1 CellId=1 Fault=refuse-version\n"
        "ContentServer.2 CellId=1 Fault=cut-after:40000\n"
        "ContentServer.3 CellId=1\n");
    StoreVersion(network);
    network.Start();
    UseNetwork(network);
    auto pCache = Login();

    CBlockingSession session;
    uint32_t uFingerprint = 0;
    std::string serverText;
    session.Connect("user", cuCell, cuDepot, cuVersion, &uFingerprint, &serverText, "integration test");
    EXPECT_EQ(uFingerprint, cuFingerprint);
    // Server 1 refused the version; server 2 took the session and breaks off
    // 40000 bytes into this reply; the request is repeated on server 3.
    EXPECT_EQ(ReadFile(session, 5, m_Random.size()), m_Random);
    const std::vector<Varn::CClientContentTicket> left = pCache->GetContentTickets(cuDepot);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].NamesServer(common::CIPAddrPort::FromOctets(127, 0, 0, 1, network.Port("cs-3"))));

    common::CMallocedBlock manifest, checksums, purge;
    session.ReadManifest(manifest);
    session.ReadChecksums(checksums);
    session.ReadPurgeList(2, purge);
    EXPECT_EQ(AsString(manifest), m_Manifest);
    EXPECT_EQ(AsString(checksums), m_Checksums);
    EXPECT_EQ(AsString(purge), m_Purge);
    EXPECT_EQ(ReadFile(session, 6, m_Text.size()), m_Text);  // compressed blocks
    // A vector of 40000 bytes asks for two blocks from block 1 on.
    std::string a(30000, '\0'), b(10000, '\0');
    RecvBufVector buffers = {{reinterpret_cast<uint8_t*>(a.data()), 30000}, {reinterpret_cast<uint8_t*>(b.data()), 10000}};
    uint32_t uDelivered = 0;
    session.ReadFileBlocks(6, 1, buffers, uDelivered, nullptr);
    EXPECT_EQ(uDelivered, 40000u);
    EXPECT_EQ(a + b, m_Text.substr(32768, 40000));
    session.Logout();

    const std::string log = network.Log();
    EXPECT_NE(log.find("cs-1 "), std::string::npos) << log;
    EXPECT_NE(log.find("first=1 blocks=2"), std::string::npos) << log;
    // The text file's blocks came from its block file when it had one.
    std::istringstream lines(log);
    int nTextReplies = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" file=6 ") != std::string::npos) {
            ++nTextReplies;
            EXPECT_NE(line.find(GetParam() ? " source=stored" : " source=compressed"), std::string::npos) << line;
        }
    EXPECT_GT(nTextReplies, 0) << log;
}

TEST_P(ContentSessionTest, StalledServersArePassedOverAfterTheNoProgressTimeout) {
    // The first server never answers after accept, the second stops in the
    // middle of its first file-blocks reply: each costs one timeout.
    runupdatetest::CNetwork network(
        "ContentServer.1 CellId=1 Fault=stall\n"
        "ContentServer.2 CellId=1 Fault=stall-reply\n"
        "ContentServer.3 CellId=1\n");
    StoreVersion(network);
    network.Start();
    UseNetwork(network);
    auto pCache = Login();
    const auto previous = common::GetNetworkNoProgressTimeout();
    common::SetNetworkNoProgressTimeout(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    CBlockingSession session;
    session.Connect("user", cuCell, cuDepot, cuVersion, nullptr, nullptr, nullptr);
    EXPECT_EQ(ReadFile(session, 5, m_Random.size()), m_Random);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    common::SetNetworkNoProgressTimeout(previous);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    const std::vector<Varn::CClientContentTicket> left = pCache->GetContentTickets(cuDepot);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].NamesServer(common::CIPAddrPort::FromOctets(127, 0, 0, 1, network.Port("cs-3"))));
}

TEST_P(ContentSessionTest, AnnouncedBlockTypesTwoAndThreeArriveUnchangedAndFourFails) {
    runupdatetest::CNetwork network(
        "ContentServer.2 CellId=1 Fault=compression-type:2\n"
        "ContentServer.3 CellId=1 Fault=compression-type:3\n"
        "ContentServer.4 CellId=1 Fault=compression-type:4\n");
    StoreVersion(network);
    network.Start();
    for (uint32_t uType : {2u, 3u, 4u}) {
        SCOPED_TRACE(uType);
        // Each round names its server and starts without the list the last
        // round stored.
        m_pRegistry->DeleteValueNoThrow("_Users\\user\\ContentTickets", std::to_string(cuDepot));
        UseNetwork(network, "SpecifiedContentServerIdForAppId" + std::to_string(cuDepot) + "=" + std::to_string(uType) + "\n");
        auto pCache = Login();
        CBlockingSession session;
        session.Connect("user", cuCell, cuDepot, cuVersion, nullptr, nullptr, nullptr);
        if (uType < 4) {
            EXPECT_EQ(ReadFile(session, 5, m_Random.size()), m_Random);
        } else {
            EXPECT_EQ(korvotest::MessageOf([&] { ReadFile(session, 5, m_Random.size()); }),
                      "received unknown compression type");
        }
        Varn::UnregisterTicketCache("user");
    }
    const std::string log = network.Log();
    for (const char* served : {"cs-2 ", "cs-3 ", "cs-4 "}) EXPECT_NE(log.find(served), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(BlockFilesOrCompressing, ContentSessionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BlockFiles" : "Compressing");
                         });

}  // namespace
