// Self-update end to end: korvo check / korvo self-update (CheckForUpdate and
// RunUpdate through the shared library, each in a new process) against
// korvo-netd serving published packages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "integration/RunUpdateSupport.h"
#include "unit/formats/PkgTestSupport.h"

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

namespace runupdatetest {
namespace {

namespace fs = std::filesystem;

// Plants symbolic links into a client directory, all pointing into a sentinel
// folder outside it, and moves what was at those names out of the way (to be
// put back for directories).
class CLinkPlanter {
public:
    CLinkPlanter(const CClient& client, const std::string& work) : m_Client(client), m_Sentinel(work + "/sentinel"), m_Moved(work + "/moved") {
        fs::create_directories(m_Sentinel + "/dir/deeper");
        fs::create_directories(m_Moved);
        korvotest::WriteFile(m_Sentinel + "/file", "outside file");
        korvotest::WriteFile(m_Sentinel + "/ro", "outside read-only file");
        korvotest::WriteFile(m_Sentinel + "/dir/obsolete.txt", "outside obsolete");
        korvotest::WriteFile(m_Sentinel + "/dir/deeper/f", "outside deeper");
        ::chmod((m_Sentinel + "/ro").c_str(), 0444);
        m_Listing = korvotest::TreeListing(m_Sentinel);
    }
    const std::string& SentinelListing() const { return m_Listing; }
    std::string Listing() const { return korvotest::TreeListing(m_Sentinel); }

    void File(const std::string& name) { Plant(name, m_Sentinel + (m_uCount % 2 ? "/ro" : "/file")); }
    void Directory(const std::string& name) {
        Plant(name, m_Sentinel + "/dir");
        m_Directories.push_back(name);
    }
    // Removes the links planted at directories and puts back what was there.
    void RestoreDirectories() {
        for (const std::string& name : m_Directories) {
            fs::remove(m_Client.Path(name));
            if (auto it = m_Saved.find(name); it != m_Saved.end()) {
                fs::rename(it->second, m_Client.Path(name));
                m_Saved.erase(it);
            }
        }
        m_Directories.clear();
    }
    // Puts back a file moved away by a plant.
    void RestoreFile(const std::string& name) {
        fs::remove(m_Client.Path(name));
        fs::rename(m_Saved.at(name), m_Client.Path(name));
        m_Saved.erase(name);
    }

private:
    void Plant(const std::string& name, const std::string& target) {
        std::string path = m_Client.Path(name);
        if (fs::exists(fs::symlink_status(path))) {
            std::string saved = m_Moved + "/" + std::to_string(++m_uCount);
            fs::rename(path, saved);
            m_Saved[name] = saved;
        }
        fs::create_directories(fs::path(path).parent_path());
        fs::create_symlink(target, path);
        ++m_uCount;
    }

    const CClient& m_Client;
    std::string m_Sentinel;
    std::string m_Moved;
    std::string m_Listing;
    std::vector<std::string> m_Directories;
    std::map<std::string, std::string> m_Saved;
    unsigned m_uCount = 0;
};

bool IsLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

// Links planted before each run at every name a self-update writes or
// deletes, all pointing into a sentinel folder outside the installation. A
// link at a directory the package needs refuses the update before anything
// is written (and the downloaded package goes); a link at a file name (a
// package file, the manifest, the package, an obsolete file, "old") is
// replaced or removed itself, and the update succeeds. The sentinel never
// changes.
TEST(RunUpdateTest, LinksAtEveryNameNeverLeadAnUpdateOutsideTheInstallation) {
    CNetwork network;
    CClient client(network);
    CLinkPlanter links(client, network.Path("links"));
    const std::vector<std::map<std::string, std::string>> versions = {
        {{"KorvoAPIUpdater.dll", "library 7"}, {"korvo-helper.exe", "helper 7"}, {"data/readme.txt", "readme 7"},
         {"data/obsolete.txt", "only in 7"}, {"tools/a.txt", "tools is a directory in 7"}},
        {{"KorvoAPIUpdater.dll", "library 8"}, {"korvo-helper.exe", "helper 8"}, {"data/readme.txt", "readme 8"},
         {"tools", "tools is a file in 8"}},
        {{"KorvoAPIUpdater.dll", "library 9"}, {"data/readme.txt", "readme 9"}, {"tools/b.txt", "a directory again"}},
    };
    std::map<std::string, std::string> installed;
    auto installedVersion = [&] {
        return fs::exists(client.Path("ClientRegistry.blob")) ? client.InstalledVersion() : std::string();
    };
    for (size_t i = 0; i < versions.size(); ++i) {
        const uint32_t uVersion = uint32_t(7 + i);
        const std::map<std::string, std::string>& files = versions[i];
        SCOPED_TRACE(uVersion);
        network.Stop();
        network.Publish(uVersion, Quote(network.MakeTree("v" + std::to_string(uVersion), files)));
        network.Start();
        const std::string manifest = "KorvoAPIUpdater_" + std::to_string(uVersion) + ".mst";
        const std::string package = "KorvoAPIUpdater_" + std::to_string(uVersion) + ".pkg";
        const std::string before = installedVersion();
        const std::string oldManifest = "KorvoAPIUpdater_" + (before.empty() ? "0" : before) + ".mst";

        // First run: links at the directories and at the names beside them.
        for (const char* dir : {"data", "tools"}) links.Directory(dir);
        for (const std::string& name : {manifest, oldManifest, package, std::string("old"),
                                        std::string("KorvoAPIUpdater.dll"), std::string("korvo-helper.exe")})
            links.File(name);
        std::string out;
        EXPECT_EQ(client.Run("self-update", &out), 2) << out;
        EXPECT_NE(out.find("(the name leads through a symbolic link)"), std::string::npos) << out;
        EXPECT_EQ(installedVersion(), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(client.Path(package))));
        EXPECT_TRUE(IsLink(client.Path("KorvoAPIUpdater.dll")));
        EXPECT_TRUE(IsLink(client.Path(manifest)));
        EXPECT_EQ(links.Listing(), links.SentinelListing());

        // Second run: the directories are back; links at every file name,
        // those of the installed version included.
        links.RestoreDirectories();
        if (!before.empty()) links.RestoreFile(oldManifest);
        std::set<std::string> names = {manifest, package, "old"};
        for (const auto& [name, content] : installed) names.insert(name);
        for (const auto& [name, content] : files) names.insert(name);
        for (const std::string& name : names) {
            if (name.find('/') == std::string::npos || fs::is_directory(client.Path(name.substr(0, name.find('/')))))
                links.File(name);
        }
        ASSERT_EQ(client.Run("self-update", &out), 0) << out;
        EXPECT_EQ(links.Listing(), links.SentinelListing());
        EXPECT_EQ(client.InstalledVersion(), std::to_string(uVersion));
        for (const auto& [name, content] : files) {
            EXPECT_FALSE(IsLink(client.Path(name))) << name;
            EXPECT_EQ(korvotest::ReadFile(client.Path(name)), content) << name;
        }
        for (const auto& [name, content] : installed) {
            // Gone, unless it is a directory of the new version now.
            if (files.count(name) == 0 && !fs::is_directory(fs::symlink_status(client.Path(name)))) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(client.Path(name)))) << name;
            }
        }
        EXPECT_FALSE(IsLink(client.Path(manifest)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(client.Path(package))));
        if (!before.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(client.Path(oldManifest))));
            EXPECT_FALSE(fs::exists(fs::symlink_status(client.Path("old"))));
        }
        installed = files;
    }
}

// Packages refused as a whole: nothing is written, the installed version
// stays, the downloaded package goes, and the next good version installs.
TEST(RunUpdateTest, RefusedPackagesChangeNothingAndAreNotKept) {
    const std::string outside = "/tmp/korvo-runupdate-" + std::to_string(::getpid()) + "-lf";
    struct CCase {
        const char* what;
        std::vector<pkgtest::CRawEntry> entries;
        std::string message;
    };
    const std::vector<CCase> cases = {
        {"line feed", {{"good.dll", {"fine"}}, {"x\n" + outside, {"evil"}}}, "(the name has a control character)"},
        {"duplicate", {{"a.dll", {"one"}}, {"a.dll", {"two"}}}, "(another entry of the package has the same name)"},
        {"duplicate after normalisation", {{"sub/a.dll", {"one"}}, {"sub\\a.dll", {"two"}}},
         "(another entry of the package has the same name)"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        CNetwork network;
        network.Publish(7, Quote(network.MakeTree("v7", cVersion7)));
        network.Start();
        CClient client(network);
        std::string out;
        ASSERT_EQ(client.Run("self-update", &out), 0) << out;
        const std::vector<std::string> cRegistry = {"ClientRegistry.blob"};  // its caches change
        const std::string before = korvotest::TreeListing(client.Dir(), cRegistry);

        korvotest::WriteFile(network.Path("bad.pkg"), pkgtest::BuildRawPkg(c.entries));
        network.Stop();
        network.Publish(8, "--from-pkg " + Quote(network.Path("bad.pkg")));
        network.Start();
        EXPECT_EQ(client.Run("self-update", &out), 2);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(korvotest::TreeListing(client.Dir(), cRegistry), before);  // no package file either
        EXPECT_FALSE(Exists(outside));
        EXPECT_EQ(client.InstalledVersion(), "7");

        std::map<std::string, std::string> version9 = cVersion7;
        version9["KorvoAPIUpdater.dll"] = "library version 9";
        network.Stop();
        network.Publish(9, Quote(network.MakeTree("v9", version9)));
        network.Start();
        ASSERT_EQ(client.Run("self-update", &out), 0) << out;
        EXPECT_EQ(client.InstalledVersion(), "9");
    }
}

// A name with "\" installs into a subdirectory, and its checksum is taken
// there, so the next check and update work; an old manifest that cannot be
// read (a name listed twice) does not stop the next update.
TEST(RunUpdateTest, BackslashNamesAndADamagedOldManifestDoNotBlockLaterUpdates) {
    CNetwork network;
    korvotest::WriteFile(network.Path("v7.pkg"), pkgtest::BuildRawPkg({{"KorvoAPIUpdater.dll", {"library 7"}},
                                                                      {"bin\\tool.exe", {"tool 7"}}}));
    network.Publish(7, "--from-pkg " + Quote(network.Path("v7.pkg")));
    network.Start();
    CClient client(network);
    std::string out;
    ASSERT_EQ(client.Run("self-update", &out), 0) << out;
    EXPECT_EQ(korvotest::ReadFile(client.Path("bin/tool.exe")), "tool 7");
    EXPECT_EQ(client.Run("check", &out), 1) << out;  // the checksums verify

    korvotest::WriteFile(client.Path("KorvoAPIUpdater_7.mst"), "KorvoAPIUpdater.dll\nbin\\tool.exe\nbin/tool.exe\n");
    korvotest::WriteFile(network.Path("v8.pkg"), pkgtest::BuildRawPkg({{"KorvoAPIUpdater.dll", {"library 8"}},
                                                                      {"bin\\tool.exe", {"tool 8"}}}));
    network.Stop();
    network.Publish(8, "--from-pkg " + Quote(network.Path("v8.pkg")));
    network.Start();
    ASSERT_EQ(client.Run("self-update", &out), 0) << out;
    EXPECT_EQ(client.InstalledVersion(), "8");
    EXPECT_EQ(korvotest::ReadFile(client.Path("bin/tool.exe")), "tool 8");
    EXPECT_EQ(client.Run("check", &out), 1) << out;
}

}  // namespace
}  // namespace runupdatetest
