// Self-update end to end: korvo check / korvo self-update (CheckForUpdate and
// RunUpdate through the shared library, each in a new process) against
// korvo-netd serving published packages.
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "integration/RunUpdateSupport.h"
#include "unit/content/PkgTestSupport.h"

namespace runupdatetest {
namespace {

const std::map<std::string, std::string> cVersion7 = {
    {"KorvoAPIUpdater.dll", "library version 7"},
    {"korvo-helper.exe", "helper version 7"},
    {"data/readme.txt", "readme 7"},
    {"data/obsolete.txt", "only in version 7"},
};

TEST(RunUpdateTest, InstallsAnnouncedVersionThenRemovesWhatTheNextLacks) {
    CNetwork network;
    network.Publish(7, Quote(network.MakeTree("v7", cVersion7)));
    network.Start();
    CClient client(network);

    std::string out;
    EXPECT_EQ(client.Run("check", &out), 0) << out;  // nothing installed: update needed
    ASSERT_EQ(client.Run("self-update", &out), 0) << out;
    // The download dots end their line when the update is done.
    EXPECT_TRUE(std::regex_match(out, std::regex("Updating from version 0 to version 7\nDownloading\\. \\. \\.( \\.)*\n")))
        << out;
    for (const auto& [name, content] : cVersion7) EXPECT_EQ(korvotest::ReadFile(client.Path(name)), content) << name;
    EXPECT_EQ(korvotest::ReadFile(client.Path("KorvoAPIUpdater_7.mst")),
              "KorvoAPIUpdater.dll\ndata/obsolete.txt\ndata/readme.txt\nkorvo-helper.exe\n");
    EXPECT_FALSE(Exists(client.Path("KorvoAPIUpdater_7.pkg")));
    {
        auto registry = client.Registry();
        EXPECT_EQ(registry->GetStringValue("ClientAppVersionNum", "KorvoAPIUpdater"), "7");
        const std::string key = "BootStrapperChecksums\\KorvoAPIUpdater";
        EXPECT_TRUE(registry->ValueExists(key, "KorvoAPIUpdater.dll"));
        EXPECT_TRUE(registry->ValueExists(key, "korvo-helper.exe"));
        EXPECT_FALSE(registry->ValueExists(key, "data/readme.txt"));
        EXPECT_EQ(registry->ReadNumberValue("", "CellId"), 1u);
    }
    EXPECT_EQ(client.Run("check", &out), 1) << out;  // current now

    // Version 8 drops a file of 7.
    network.Stop();
    std::map<std::string, std::string> version8 = cVersion7;
    version8.erase("data/obsolete.txt");
    version8["KorvoAPIUpdater.dll"] = "library version 8";
    network.Publish(8, Quote(network.MakeTree("v8", version8)));
    network.Start();
    EXPECT_EQ(client.Run("check", &out), 0) << out;
    ASSERT_EQ(client.Run("self-update", &out), 0) << out;
    EXPECT_EQ(out.rfind("Updating from version 7 to version 8\n", 0), 0u) << out;
    EXPECT_FALSE(Exists(client.Path("data/obsolete.txt")));
    EXPECT_FALSE(Exists(client.Path("KorvoAPIUpdater_7.mst")));
    EXPECT_TRUE(Exists(client.Path("KorvoAPIUpdater_8.mst")));
    EXPECT_EQ(korvotest::ReadFile(client.Path("KorvoAPIUpdater.dll")), "library version 8");
    EXPECT_EQ(client.InstalledVersion(), "8");
    EXPECT_EQ(client.Run("check", &out), 1) << out;
}

TEST(RunUpdateTest, ForeignSignatureFailsOnEveryServerAndRefetchesTheInstanceKey) {
    CNetwork network("PublicContentServer.1 CellId=1\nPublicContentServer.2 CellId=1\n");
    network.Publish(7, Quote(network.MakeTree("v7", cVersion7)));
    network.Start("--fault pcs-bad-signature");
    CClient client(network);

    std::string out;
    EXPECT_EQ(client.Run("self-update", &out), 2);
    EXPECT_NE(out.find("ERROR: RunUpdate - Unable to download package file\n"), std::string::npos) << out;
    std::string log = network.Log();
    EXPECT_EQ(CountOf(log, "file=KorvoAPIUpdater_7.pkg_rsa_signature"), 2) << log;
    // Fetched once before the downloads and again after each failed check.
    EXPECT_EQ(CountOf(log, "command=4"), 3) << log;
    EXPECT_FALSE(Exists(client.Path("KorvoAPIUpdater_7.pkg")));
    EXPECT_FALSE(Exists(client.Path("KorvoAPIUpdater.dll")));
    EXPECT_EQ(client.InstalledVersion(), "");
}

// Packages that must not be installed: nothing is written anywhere and the
// installation stays as it was.
TEST(RunUpdateTest, UnsafeEntryNamesAreRefusedWithoutWritingAnything) {
    const std::string outside = "/tmp/korvo-runupdate-" + std::to_string(::getpid()) + "-x";
    for (const std::string& name : {std::string("../x"), outside}) {
        SCOPED_TRACE(name);
        CNetwork network;
        std::string pkg = pkgtest::BuildRawPkg({{"good.dll", {"fine"}}, {name, {"evil"}}});
        korvotest::WriteFile(network.Path("evil.pkg"), pkg);
        network.Publish(7, "--from-pkg " + Quote(network.Path("evil.pkg")));
        network.Start();
        CClient client(network);
        std::string out;
        EXPECT_EQ(client.Run("self-update", &out), 2);
        EXPECT_NE(out.find("ERROR: RunUpdate - refusing to extract pkg entry"), std::string::npos) << out;
        // The error comes after the download: the dots' line ends first.
        EXPECT_NE(out.find(" .\nERROR: RunUpdate - "), std::string::npos) << out;
        EXPECT_FALSE(Exists(client.Path("good.dll")));
        EXPECT_FALSE(Exists(client.Dir() + "/../x"));
        EXPECT_FALSE(Exists(outside));
        EXPECT_FALSE(Exists(client.Path("KorvoAPIUpdater_7.mst")));
        EXPECT_EQ(client.InstalledVersion(), "");
    }
}

TEST(RunUpdateTest, TruncatedPackageLeavesTheInstalledVersionAlone) {
    CNetwork network;
    network.Publish(7, Quote(network.MakeTree("v7", cVersion7)));
    network.Start();
    CClient client(network);
    std::string out;
    ASSERT_EQ(client.Run("self-update", &out), 0) << out;

    // Version 8 announced, but the archive is cut short; its signature is
    // made over the cut bytes, so only the package reader can notice.
    std::map<std::string, std::string> version8 = cVersion7;
    for (auto& [name, content] : version8) content = "changed in 8: " + content;
    std::string full = pkgtest::BuildRawPkg({{"KorvoAPIUpdater.dll", {version8["KorvoAPIUpdater.dll"]}},
                                            {"korvo-helper.exe", {version8["korvo-helper.exe"]}}});
    network.Stop();
    network.Publish(8, Quote(network.MakeTree("v8", version8)));
    network.Start();
    for (size_t cut : {size_t(1), size_t(20), full.size() / 2, full.size() - 9, full.size() - 1}) {
        SCOPED_TRACE(cut);
        korvotest::WriteFile(network.Path("cut.pkg"), full.substr(0, cut));
        network.Publish(8, "--from-pkg " + Quote(network.Path("cut.pkg")));
        EXPECT_EQ(client.Run("self-update", &out), 2);
        EXPECT_NE(out.find("ERROR: RunUpdate - "), std::string::npos) << out;
        for (const auto& [name, content] : cVersion7) EXPECT_EQ(korvotest::ReadFile(client.Path(name)), content) << name;
        EXPECT_TRUE(Exists(client.Path("KorvoAPIUpdater_7.mst")));
        EXPECT_FALSE(Exists(client.Path("KorvoAPIUpdater_8.mst")));
        EXPECT_EQ(client.InstalledVersion(), "7");
    }
}

// The list holds at most three servers of the cell, asked in order until one
// delivers a verified file.
TEST(RunUpdateTest, FaultyServersAreSkippedUntilOneDelivers) {
    struct CCase {
        const char* name;
        std::string servers;
        bool bInstalled;
        int iInstanceKeyFetches;
    };
    const std::vector<CCase> cases = {
        {"three faulty servers, the good fourth is never asked",
         "PublicContentServer.1 Fault=truncated-file\nPublicContentServer.2 Fault=zero-length\n"
         "PublicContentServer.3 Fault=length-mismatch\nPublicContentServer.4 CellId=1\n",
         false, 1},
        {"truncated, then good", "PublicContentServer.1 Fault=truncated-file\nPublicContentServer.2 CellId=1\n", true, 1},
        {"foreign signature, then good", "PublicContentServer.1 Fault=bad-signature\nPublicContentServer.2 CellId=1\n", true, 2},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CNetwork network(c.servers);
        network.Publish(7, Quote(network.MakeTree("v7", cVersion7)));
        network.Start();
        CClient client(network);
        std::string out;
        EXPECT_EQ(client.Run("self-update", &out), c.bInstalled ? 0 : 2) << out;
        EXPECT_EQ(out.find("ERROR: RunUpdate - Unable to download package file\n") != std::string::npos, !c.bInstalled) << out;
        EXPECT_EQ(Exists(client.Path("KorvoAPIUpdater.dll")), c.bInstalled);
        EXPECT_FALSE(Exists(client.Path("KorvoAPIUpdater_7.pkg")));
        std::string log = network.Log();
        EXPECT_EQ(CountOf(log, "command=4"), c.iInstanceKeyFetches) << log;
        // Cell selection may probe server 4; only file requests count here.
        int fileRequestsToFourth = 0;
        for (size_t at = 0; (at = log.find("public-content-4 127.0.0.1", at)) != std::string::npos; ++at) {
            std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find(" command=0 ") != std::string::npos) ++fileRequestsToFourth;
        }
        EXPECT_EQ(fileRequestsToFourth, 0) << log;
    }
}

TEST(RunUpdateTest, CellSelectionPicksTheFastestServerAndKeepsItsCell) {
    // Servers 1 and 2 keep their accept queue full for a minute, so connects
    // to them stay pending; server 3 answers at once.
    CNetwork network(
        "PublicContentServer.1 CellId=11 AcceptDelayMs=60000\n"
        "PublicContentServer.2 CellId=12 AcceptDelayMs=60000\n"
        "PublicContentServer.3 CellId=13\n");
    network.Publish(7, Quote(network.MakeTree("v7", cVersion7)));
    network.Start();
    CClient client(network);

    std::string out;
    ASSERT_EQ(client.Run("self-update", &out), 0) << out;
    std::string log = network.Log();
    EXPECT_NE(log.find("csds 127.0.0.1"), std::string::npos);
    EXPECT_EQ(CountOf(log, "query=3"), 1) << log;
    EXPECT_NE(log.find("public-content-3 127.0.0.1"), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, "command=2 cell=13"), 1) << log;
    EXPECT_NE(log.find("query=0 form=A max=3 cell=13"), std::string::npos) << log;
    {
        auto registry = client.Registry();
        EXPECT_EQ(registry->ReadNumberValue("", "CellId"), 13u);
        EXPECT_TRUE(registry->ValueExists("", "TimeLastUpdatedCellId"));
    }

    // A cell id younger than 7 days is used as stored: no selection traffic.
    ASSERT_EQ(client.Run("self-update", &out), 0) << out;
    std::string later = network.Log().substr(log.size());
    EXPECT_EQ(CountOf(later, "query=3"), 0) << later;
    EXPECT_EQ(CountOf(later, "command=2"), 0) << later;
    EXPECT_EQ(CountOf(later, " probe"), 0) << later;
    EXPECT_NE(later.find("query=0 form=A max=3 cell=13"), std::string::npos) << later;
}

}  // namespace
}  // namespace runupdatetest
