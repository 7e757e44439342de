// The depot installer and the single-file connection against korvo-netd's
// content servers, with depot versions published by korvo-netd depot publish
// (and, for the one manifest flag the publisher does not set, written in its
// storage layout directly): trees install byte for byte, in the expected
// pieces; upgrades purge what the purge list names and keep copies of flagged
// files; verification, letter case, exclude lists, corrupted blocks,
// interrupted downloads and links out of the root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "blob/ClientRegistry.h"
#include "install/CSimpleDepotConnection.h"
#include "session/ContentServerExceptions.h"
#include "formats/ManifestFormat.h"
#include "discovery/ClientContentDescription.h"
#include "integration/DepotInstallSupport.h"
#include "net/CNoProgressTimer.h"
#include "platform/LocalName.h"

namespace {

using depottest::cuCell;
using depottest::cuDepot;
using depottest::CNode;
using depottest::Dir;
using depottest::DepotInstallTest;
using runupdatetest::Quote;

// Version 1 of the tree most tests install.
// Contents of the tree most tests install: an empty file, one of 70000
// bytes, a nested file and a read-only one, and an empty directory.
const std::string& BigContent() {
    static const std::string s_Content = korvotest::RandomBytes(70000, 1);
    return s_Content;
}
const std::string cNestedContent = std::string(40000, 'n') + "end";
const std::map<std::string, std::string> cTree = {{"empty.txt", ""},
                                                  {"big.bin", BigContent()},
                                                  {"dir/sub/nested.txt", cNestedContent},
                                                  {"dir/readonly.cfg", "locked=1\n"}};

class DepotTreeTest : public DepotInstallTest {
protected:
    void PublishTree(runupdatetest::CNetwork& network) {
        Publish(network, cuDepot, cTree, {}, {"dir/readonly.cfg"}, {"emptydir"});
    }
};

TEST_F(DepotTreeTest, FreshInstallIsByteIdenticalInPiecesOf65536) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    PublishTree(network);
    Start(network);

    auto pCreator = Creator(cuDepot, 1, 1);
    const uint64_t uTotal = 70000 + 40003 + 9;
    EXPECT_EQ(pCreator->GetBytesToDownload(), uTotal);
    pCreator->Install(false);
    EXPECT_EQ(pCreator->GetBytesDownloaded(), uTotal);
    EXPECT_EQ(m_uProgressBytes, uTotal);

    // The same tree written directly: names, contents and permission bits.
    const std::string expected = network.MakeTree("expected", cTree);
    korvotest::RunCommand("mkdir " + Quote(expected + "/emptydir") + " && chmod a-w " +
                          Quote(expected + "/dir/readonly.cfg"));
    EXPECT_EQ(korvotest::TreeListing(Root()), korvotest::TreeListing(expected));

    // 70000 bytes: 65536 from block 0, then the last 4464 from block 2.
    const uint32_t uBig = IdOf(network, cuDepot, 1, "big.bin");
    EXPECT_EQ(Requests(network, cuDepot, uBig), 2) << network.Log();
    EXPECT_EQ(Requests(network, cuDepot, uBig, "first=0 blocks=2"), 1);
    EXPECT_EQ(Requests(network, cuDepot, uBig, "first=2 blocks=1"), 1);
    EXPECT_EQ(Requests(network, cuDepot, IdOf(network, cuDepot, 1, "empty.txt")), 0);  // nothing to fetch
}

TEST_F(DepotInstallTest, UpgradePurgesChangedAndRemovedFilesAndKeepsCopiesOfFlaggedOnes) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    const std::vector<std::string> flags = {"--flags", "save.dat=0x40", "--flags", "user.cfg=1"};
    Publish(network, cuDepot,
            {{"same.txt", "same"},
             {"changed.txt", "old"},
             {"removed.txt", "gone"},
             {"save.dat", "factory save"},
             {"user.cfg", "defaults"}},
            flags);
    std::map<std::string, std::string> files = {{"same.txt", "same"},
                                                {"changed.txt", "new content"},
                                                {"save.dat", "new factory save"},
                                                {"user.cfg", "new defaults"}};
    Publish(network, cuDepot, files, flags);
    files["save.dat"] = "third factory save";
    Publish(network, cuDepot, files, flags);
    Start(network);

    Install(cuDepot, 1, 1, false);
    korvotest::WriteFile(Local("save.dat"), "my save");
    korvotest::WriteFile(Local("user.cfg"), "my settings");

    // Construction only reads (a caller may still stop for want of space);
    // Install purges the changed and removed files (the publisher's purge
    // list), not the bit-0 one, and keeps a copy of the bit-6 one.
    const std::string before = korvotest::TreeListing(Root());
    auto pCreator = Creator(cuDepot, 2, 1);
    EXPECT_EQ(korvotest::TreeListing(Root()), before);
    pCreator->Install(true);
    pCreator.reset();
    EXPECT_TRUE(Exists("same.txt"));
    EXPECT_FALSE(Exists("removed.txt"));
    EXPECT_EQ(korvotest::ReadFile(Local("Copy of save.dat")), "my save");
    EXPECT_EQ(korvotest::ReadFile(Local("changed.txt")), "new content");
    EXPECT_EQ(korvotest::ReadFile(Local("save.dat")), "new factory save");
    EXPECT_EQ(korvotest::ReadFile(Local("user.cfg")), "my settings");  // bit 0: never checked or replaced
    EXPECT_EQ(Requests(network, cuDepot, IdOf(network, cuDepot, 1, "same.txt")), 1);  // version 1 only

    // A second upgrade, the first copy still there: "Copy (2) of".
    korvotest::WriteFile(Local("save.dat"), "my second save");
    Install(cuDepot, 3, 2, false);
    EXPECT_EQ(korvotest::ReadFile(Local("Copy of save.dat")), "my save");
    EXPECT_EQ(korvotest::ReadFile(Local("Copy (2) of save.dat")), "my second save");
    EXPECT_EQ(korvotest::ReadFile(Local("save.dat")), "third factory save");
}

TEST_F(DepotInstallTest, PurgeAndDeleteEverythingNeverFollowALinkOutOfTheRoot) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    StoreVersion(network, cuDepot, 1, {Dir("data", 1), {"data\\f.txt", 2, "f"}, {"top.txt", 3, "t"}});
    StoreVersion(network, cuDepot, 2, {Dir("data", 1), {"data\\f.txt", 12, "f2"}}, {{1, {2, 3}}},
                 Varn::cuManifestDeleteDepotOnVersionChange);
    Start(network);
    Install(cuDepot, 1, 1, false);
    // "data" and "escape" now lead out of the root, to files the purge list
    // and the delete-everything flag would remove inside it.
    const std::string outside = network.MakeTree("outside", {{"f.txt", "outside f"}, {"keep.txt", "keep"}});
    korvotest::RunCommand("rm -rf " + Quote(Local("data")) + " && ln -s " + Quote(outside) + " " +
                          Quote(Local("data")) + " && ln -s " + Quote(outside) + " " + Quote(Local("escape")));

    auto pCreator = Creator(cuDepot, 2, 1);
    pCreator->Install(false);
    EXPECT_FALSE(Exists("top.txt"));
    EXPECT_FALSE(Exists("escape"));  // the link itself is gone
    EXPECT_EQ(korvotest::ReadFile(Local("data/f.txt")), "f2");
    EXPECT_EQ(korvotest::TreeListing(outside), korvotest::TreeListing(network.MakeTree(
                                                   "outside-before", {{"f.txt", "outside f"}, {"keep.txt", "keep"}})));
    EXPECT_EQ(korvotest::TreeListing(Root()),
              korvotest::TreeListing(network.MakeTree("after", {{"data/f.txt", "f2"}})));
}

TEST_F(DepotTreeTest, VerifyOffKeepsExistingFilesVerifyOnFetchesOnlyTheWrongOnes) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    PublishTree(network);
    Start(network);
    Install(cuDepot, 1, 1, false);
    korvotest::WriteFile(Local("big.bin"), "short");
    std::string nested = cNestedContent;
    nested[33000] = 'X';  // same size, second block wrong
    korvotest::WriteFile(Local("dir/sub/nested.txt"), nested);
    const uint32_t uBig = IdOf(network, cuDepot, 1, "big.bin");
    const uint32_t uNested = IdOf(network, cuDepot, 1, "dir\\sub\\nested.txt");

    auto pCreator = Creator(cuDepot, 1, 1);
    EXPECT_EQ(pCreator->GetBytesToDownload(), 0u);
    pCreator->Install(false);
    EXPECT_EQ(korvotest::ReadFile(Local("big.bin")), "short");
    EXPECT_EQ(Requests(network, cuDepot, uBig), 2);  // only the first install's

    Install(cuDepot, 1, 1, true);
    EXPECT_TRUE(korvotest::ReadFile(Local("big.bin")) == BigContent());
    EXPECT_TRUE(korvotest::ReadFile(Local("dir/sub/nested.txt")) == cNestedContent);
    EXPECT_EQ(Requests(network, cuDepot, uBig), 4);
    EXPECT_EQ(Requests(network, cuDepot, uNested), 2);
    // Correct files are left alone; the empty file verifies without checksums.
    EXPECT_EQ(Requests(network, cuDepot, IdOf(network, cuDepot, 1, "dir\\readonly.cfg")), 1);
    EXPECT_EQ(Requests(network, cuDepot, IdOf(network, cuDepot, 1, "empty.txt")), 0);
    // Each checked file was announced with 0 bytes before it was read.
    EXPECT_NE(std::find(m_ProgressPaths.begin(), m_ProgressPaths.end(), Local("dir/readonly.cfg")),
              m_ProgressPaths.end());
}

TEST_F(DepotInstallTest, ApplicationsFrom200InstallLowerCasedPaths) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    Publish(network, 210, {{"Maps/Level ONE.BSP", "level"}, {"README.Txt", "read"}});
    Publish(network, 199, {{"Maps/Level ONE.BSP", "level"}});
    Start(network);
    Install(210, 1, 1, false);
    EXPECT_EQ(korvotest::TreeListing(Root()), korvotest::TreeListing(network.MakeTree(
                                                  "lower", {{"maps/level one.bsp", "level"}, {"readme.txt", "read"}})));
    korvotest::RunCommand("rm -rf " + Quote(Root()));
    Install(199, 1, 1, false);
    EXPECT_EQ(korvotest::ReadFile(Local("Maps/Level ONE.BSP")), "level");
}

TEST_F(DepotInstallTest, ExcludeListLeavesMatchingPathsAlone) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    Publish(network, cuDepot,
            {{"reslists/game/exclude.lst", "# not installed\r\nmaps\\,user maps\r\n!*.dat\r\n"},
             {"maps/custom.dat", "custom"},
             {"base.dat", "base"},
             {"tool.exe", "tool"}});
    Start(network);
    auto pCreator = Creator(cuDepot, 1, 1);
    EXPECT_EQ(pCreator->GetBytesToDownload(), 4u);
    pCreator->Install(false);
    EXPECT_EQ(korvotest::ReadFile(Local("base.dat")), "base");
    EXPECT_FALSE(Exists("tool.exe"));
    EXPECT_FALSE(Exists("maps/custom.dat"));
    EXPECT_FALSE(Exists("reslists/game/exclude.lst"));  // not a .dat
}

TEST_F(DepotInstallTest, CorruptedBlockIsFetchedAgainFromTheNextServer) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1 Fault=corrupt-block\nContentServer.2 CellId=1\n");
    // Random bytes do not compress: the blocks go raw, so only the checksum
    // can see the flipped byte.
    const std::string content = korvotest::RandomBytes(70000, 9);
    Publish(network, cuDepot, {{"big.bin", content}});
    Start(network);
    Install(cuDepot, 1, 1, false);
    EXPECT_TRUE(korvotest::ReadFile(Local("big.bin")) == content);
    EXPECT_EQ(LogLines(network, {"cs-1 ", "command=7"}), 1) << network.Log();
    EXPECT_EQ(LogLines(network, {"cs-2 ", "command=7"}), 2) << network.Log();
    const std::vector<Varn::CClientContentTicket> left = m_pCache->GetContentTickets(cuDepot);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].NamesServer(common::CIPAddrPort::FromOctets(127, 0, 0, 1, network.Port("cs-2"))));
}

TEST_F(DepotInstallTest, OnlyACorruptingServerFailsAndLeavesThePreviousFile) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1 Fault=corrupt-block\n");
    Publish(network, cuDepot, {{"big.bin", korvotest::RandomBytes(70000, 9)}});
    Start(network);
    korvotest::RunCommand("mkdir -p " + Quote(Root()));
    korvotest::WriteFile(Local("big.bin"), "the previous file");
    auto pCreator = Creator(cuDepot, 1, 1);
    const std::string expected =
        "No Korvo Content Servers are available; a server was dropped because block 0 "
        "of file id " +
        std::to_string(IdOf(network, cuDepot, 1, "big.bin")) + " does not match its signed checksum";
    EXPECT_THROW(
        {
            try {
                pCreator->Install(true);
            } catch (const Varn::CNoContentServerAvailableException& e) {
                EXPECT_EQ(e.what(), expected);
                throw;
            }
        },
        Varn::CNoContentServerAvailableException);
    EXPECT_EQ(korvotest::ReadFile(Local("big.bin")), "the previous file");
}

TEST_F(DepotInstallTest, PartFileOfAnInterruptedRunIsResumed) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    const std::string content = korvotest::RandomBytes(100000, 5);
    Publish(network, cuDepot, {{"big.bin", content}});
    Start(network);
    korvotest::RunCommand("mkdir -p " + Quote(Root()));
    korvotest::WriteFile(Local("big.bin"), "the previous file");
    // Blocks 0 and 2 arrived, block 1 is damaged, block 3 never came.
    std::string part = content.substr(0, 3 * 32768);
    part[40000] ^= 0x55;
    korvotest::WriteFile(Local("big.bin.korvo-part"), part);

    Install(cuDepot, 1, 1, true);
    EXPECT_TRUE(korvotest::ReadFile(Local("big.bin")) == content);
    EXPECT_FALSE(Exists("big.bin.korvo-part"));
    const uint32_t uBig = IdOf(network, cuDepot, 1, "big.bin");
    EXPECT_EQ(Requests(network, cuDepot, uBig), 2) << network.Log();
    EXPECT_EQ(Requests(network, cuDepot, uBig, "first=1 blocks=1"), 1);
    EXPECT_EQ(Requests(network, cuDepot, uBig, "first=3 blocks=1"), 1);
    EXPECT_EQ(m_uProgressBytes, 32768u + (100000 - 3 * 32768));
}

TEST_F(DepotTreeTest, ReadFileFromServerFetchesFilesOnly) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    PublishTree(network);
    Start(network);
    Varn::CSimpleDepotConnection connection(cuDepot, 1, "user", KeyOf(cuDepot), "file download");
    korvotest::RunCommand("mkdir -p " + Quote(Root() + "/taken"));
    std::vector<std::pair<uint32_t, uint32_t>> steps;
    auto progress = [&](uint32_t uSoFar, uint32_t uTotal) { steps.push_back({uSoFar, uTotal}); };

    EXPECT_TRUE(connection.ReadFileFromServer("big.bin", Local("copy.bin"), progress));
    EXPECT_TRUE(korvotest::ReadFile(Local("copy.bin")) == BigContent());
    EXPECT_EQ(steps, (std::vector<std::pair<uint32_t, uint32_t>>{{65536, 70000}, {70000, 70000}}));
    EXPECT_TRUE(connection.ReadFileFromServer("dir/sub/nested.txt", Local("nested.txt"), progress));
    EXPECT_TRUE(korvotest::ReadFile(Local("nested.txt")) == cNestedContent);
    EXPECT_TRUE(connection.ReadFileFromServer("empty.txt", Local("empty.txt"), progress));
    EXPECT_EQ(korvotest::ReadFile(Local("empty.txt")), "");
    EXPECT_FALSE(connection.ReadFileFromServer("dir\\sub", Local("sub"), progress));
    EXPECT_FALSE(connection.ReadFileFromServer("missing.txt", Local("missing.txt"), progress));
    EXPECT_FALSE(Exists("sub"));
    EXPECT_FALSE(Exists("missing.txt"));
    EXPECT_EQ(korvotest::MessageOf([&] { connection.ReadFileFromServer("big.bin", Local("taken"), progress); }),
              "A directory with that name already exists!");
}

// The current version is the one the content description record announces:
// the last one published.
TEST_F(DepotInstallTest, ReadFileFromServerResolvesTheCurrentVersion) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    Publish(network, cuDepot, {{"notes.txt", "version one"}});
    Publish(network, cuDepot, {{"notes.txt", "version two"}});
    Start(network);
    // The process-wide record manager keeps its copy in the client registry
    // of KorvoInstallPath, a directory of this test's own.
    korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "client") + " " + Quote(Root()));
    korvotest::CScopedEnv installPath("KorvoInstallPath", (m_Dir / "client").c_str());
    common::ResetClientRegistryForTests();
    Varn::GetClientContentDescriptionManager().Refresh();
    Varn::CSimpleDepotConnection connection(cuDepot, Varn::cuCurrentDepotVersion, "user", KeyOf(cuDepot), nullptr);
    EXPECT_TRUE(connection.ReadFileFromServer("notes.txt", Local("notes.txt"), {}));
    EXPECT_EQ(korvotest::ReadFile(Local("notes.txt")), "version two");
    EXPECT_EQ(LogLines(network, {"command=9 depot=" + std::to_string(cuDepot) + " version=2 "}), 1) << network.Log();
    common::ResetClientRegistryForTests();
}

// Several sessions and requests in flight against a faulty first server:
// the installed tree is byte for byte the published one, whatever the point
// where the first server fails.
struct CConcurrencyCase {
    const char* pszFault;
    uint32_t uSessions;
    uint32_t uInFlight;
};

class DepotConcurrencyTest : public DepotInstallTest, public ::testing::WithParamInterface<CConcurrencyCase> {};

TEST_P(DepotConcurrencyTest, InstallsTheTreeWhereverTheFirstServerFails) {
    const CConcurrencyCase& c = GetParam();
    runupdatetest::CNetwork network(std::string("ContentServer.1 CellId=1") +
                                    (*c.pszFault ? std::string(" Fault=") + c.pszFault : "") +
                                    "\nContentServer.2 CellId=1\n");
    // Files of one to five pieces, compressible and not, and an empty one.
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i) {
        const size_t uSize = size_t(i) * 29000 + (i % 3 == 0 ? 0 : 777);
        std::string content = korvotest::RandomBytes(uSize, 100 + i);
        if (i % 2 == 0)
            for (size_t j = 0; j < content.size(); ++j) content[j] = char('a' + (j / 97 + i) % 7);
        files["d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin"] = content;
    }
    Publish(network, cuDepot, files);
    network.Start();
    WriteConfig(korvotest::ReadFile(network.ClientConfig()));
    // A stalled reply is given up after half a second.
    const auto previousTimeout = common::GetNetworkNoProgressTimeout();
    common::SetNetworkNoProgressTimeout(std::chrono::milliseconds(500));
    struct CRestore {
        std::chrono::milliseconds previous;
        ~CRestore() { common::SetNetworkNoProgressTimeout(previous); }
    } restore{previousTimeout};
    m_pRegistry->SetNumberValue("", Varn::cszCellIdValue, cuCell);
    m_pRegistry->SetStringValue("", Varn::cszTimeLastUpdatedCellIdValue, BSL::CTime::Now().ToString());
    m_pCache = Login();
    m_Options = {c.uSessions, c.uInFlight, 2};

    Install(cuDepot, 1, 1, true);
    uint64_t uTotal = 0;
    for (const auto& [name, content] : files) {
        EXPECT_TRUE(korvotest::ReadFile(Local(name)) == content) << name;
        EXPECT_FALSE(Exists(name + platform::cszPartSuffix)) << name;
        uTotal += content.size();
    }
    EXPECT_EQ(m_uProgressBytes, uTotal);
    if (*c.pszFault) {
        // The faulty server was dropped; the good one is left.
        const std::vector<Varn::CClientContentTicket> left = m_pCache->GetContentTickets(cuDepot);
        ASSERT_EQ(left.size(), 1u) << network.Log();
        EXPECT_TRUE(left[0].NamesServer(common::CIPAddrPort::FromOctets(127, 0, 0, 1, network.Port("cs-2"))));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DepotConcurrencyTest,
    ::testing::Values(CConcurrencyCase{"", 1, 1}, CConcurrencyCase{"", 1, 8}, CConcurrencyCase{"", 4, 8},
                      CConcurrencyCase{"", 3, 2}, CConcurrencyCase{"corrupt-block", 1, 8},
                      CConcurrencyCase{"corrupt-block", 4, 8}, CConcurrencyCase{"cut-after:150000", 1, 8},
                      CConcurrencyCase{"cut-after:150000", 4, 4}, CConcurrencyCase{"stall-reply", 1, 8},
                      CConcurrencyCase{"stall-reply", 4, 8}, CConcurrencyCase{"compression-type:99", 1, 8},
                      CConcurrencyCase{"compression-type:99", 4, 8}),
    [](const ::testing::TestParamInfo<CConcurrencyCase>& info) {
        std::string name = *info.param.pszFault ? info.param.pszFault : "none";
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name + "_" + std::to_string(info.param.uSessions) + "x" + std::to_string(info.param.uInFlight);
    });

}  // namespace
