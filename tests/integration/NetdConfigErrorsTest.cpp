// The configuration traps of a network root and of a client: every fault of
// netd.cfg named by file and line before anything is served or stored, a
// root without keys refused, keygen's starter netd.cfg announcing no
// package, and the client's Korvo.cfg faults and unknown names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NetdProcess.h"
#include "platform/FileSystem.h"

using netdtest::CNetdProcess;
using netdtest::Quote;

namespace {

class NetdConfigErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Dir / "root";
        netdtest::Netd("keygen " + Quote(m_Root));
        korvotest::RunCommand("mkdir -p " + Quote(Client()) + " " + Quote(m_Dir / "run") + " " + Quote(m_Dir / "pkg"));
    }
    std::string Client() const { return m_Dir / "client"; }
    std::string ConfigPath() const { return m_Root + "/netd.cfg"; }
    static bool Exists(const std::string& path) { return platform::FileExists(path); }

    korvotest::CTempDir m_Dir;
    std::string m_Root;
};

// Six lines every case starts from; a case's lines follow from line 7.
const char* const cszBaseConfig =
    "# a network for the table\n"
    "DirectoryServerPort=0\n"
    "ConfigServerPort=0\n"
    "ContentServerDirectoryPort=0\n"
    "CellId=1\n"
    "ContentServer.2 CellId=1 Port=0\n";

TEST_F(NetdConfigErrorsTest, EveryFaultOfNetdCfgNamesFileAndLineAndStopsServeBeforeAnything) {
    struct CCase {
        const char* pszName;
        std::string lines;  // from line 7
        std::string expected;  // after "<root>/netd.cfg "
    };
    const std::vector<CCase> cases = {
        {"duplicate key", "DirectoryServerPort=1\n",
         "line 7: Failed to insert DirectoryServerPort=1 - already defined to: 0"},
        {"mistyped root key", "DirectoryServerPortt=5\n",
         "line 7: unknown key DirectoryServerPortt (did you mean DirectoryServerPort?)"},
        {"root key in another letter case", "\ncellID=2\n", "line 8: unknown key cellID (did you mean CellId?)"},
        {"override marker on a mistyped key", "!CellIdd=2\n", "line 7: unknown key CellIdd (did you mean CellId?)"},
        {"root key far from every known one", "Colour=blue\n", "line 7: unknown key Colour"},
        {"mistyped key in a namespace", "ContentServer.2 Prot=5\n",
         "line 7: unknown key Prot in ContentServer.2 (did you mean Port?)"},
        {"namespace key near none", "PublicContentServer.1 CellId=1 Speed=9\n",
         "line 7: unknown key Speed in PublicContentServer.1 (known: Port, CellId, Fault, ListenAddress, "
         "AnnouncedAddress, AcceptDelayMs)"},
        {"root key in a namespace", "Host.front Roles=directory IdleTimeoutMs=5\n",
         "line 7: unknown key IdleTimeoutMs in Host.front (known: Roles, ListenAddress, AnnouncedAddress)"},
        {"mistyped namespace", "Hots.front Roles=directory\n", "line 7: unknown namespace Hots.front (did you mean Host.front?)"},
        {"mistyped package namespace", "CustomPackageVersion KorvoAPIUpdater=3\n",
         "line 7: unknown namespace CustomPackageVersion (did you mean CustomPackageVersions?)"},
        {"unknown namespace", "Mirror.1 Port=5\n",
         "line 7: unknown namespace Mirror.1 (known: App.<id>, ContentServer.<id>, PublicContentServer.<id>, "
         "Host.<name>, CustomPackageVersions)"},
        {"server id that is no number", "ContentServer.two CellId=1\n",
         "line 7: ContentServer.two is not an unsigned number: two"},
        {"malformed line", "this is = not valid\n",
         "line 7: Missing key/value separator ('=') in line: this is = not valid"},
        {"unclosed quote", "App.200 Name='Demo\n", "line 7: Missing end-quote in: App.200 Name='Demo"},
        {"bad number", "IdleTimeoutMs=soon\n", "line 7: IdleTimeoutMs is not an unsigned number: soon"},
        {"bad application version", "App.200 Name=Demo\nApp.200 CurrentVersion=-1\n",
         "line 8: App.200 CurrentVersion is not an unsigned number: -1"},
        {"port out of range", "ContentServer.3 Port=70000\n", "line 7: ContentServer.3 Port is not a port: 70000"},
        {"root port out of range", "\nPublicContentServerPort=65536\n", "line 8: PublicContentServerPort is not a port: 65536"},
        {"host address with a port", "Host.front Roles=directory ListenAddress=10.0.0.1:5\n",
         "line 7: Host.front ListenAddress is not an IPv4 address: 10.0.0.1:5"},
        {"package version that is no number", "CustomPackageVersions Tool=v2\n",
         "line 7: CustomPackageVersions Tool is not an unsigned number: v2"},
        // Namespaces are checked in name order, faults reported by line.
        {"the first line of several faults", "Mirror.1 Port=5\nColour=blue\n",
         "line 7: unknown namespace Mirror.1 (known: App.<id>, ContentServer.<id>, PublicContentServer.<id>, "
         "Host.<name>, CustomPackageVersions)"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        korvotest::WriteFile(ConfigPath(), cszBaseConfig + c.lines);
        const std::string run = m_Dir / ("run-" + std::to_string(&c - cases.data()));
        std::string output;
        EXPECT_EQ(netdtest::RunNetd({"serve", m_Root, "--run-dir", run, "--exit-after", "1"}, &output), 1);
        EXPECT_EQ(output, "korvo-netd: " + ConfigPath() + " " + c.expected + "\n");
        EXPECT_FALSE(Exists(run)) << "the run directory was made";
    }
}

// The base of the table serves: each case fails by its own lines alone.
TEST_F(NetdConfigErrorsTest, TheTablesBaseServes) {
    korvotest::WriteFile(ConfigPath(), cszBaseConfig);
    CNetdProcess netd(m_Root, m_Dir / "run");
    EXPECT_EQ(netd.Roles().size(), 6u);  // directory, config, public-content-1, csds, cs-2, metrics
}

// pkg publish reads netd.cfg too: a fault stops it before the package is
// stored, and netd.cfg stays as it was.
TEST_F(NetdConfigErrorsTest, PkgPublishRefusesAFaultyNetdCfgBeforeStoringAnything) {
    const std::string config = std::string(cszBaseConfig) + "ContentServer.2 Prot=5\n";
    korvotest::WriteFile(ConfigPath(), config);
    korvotest::WriteFile(m_Dir / "pkg/KorvoAPIUpdater.dll", "library");
    std::string output;
    EXPECT_EQ(netdtest::RunNetd({"pkg", "publish", m_Root, "KorvoAPIUpdater", "3", m_Dir / "pkg"}, &output), 1);
    EXPECT_EQ(output, "korvo-netd: " + ConfigPath() + " line 7: unknown key Prot in ContentServer.2 (did you mean Port?)\n");
    EXPECT_FALSE(Exists(m_Root + "/content/KorvoAPIUpdater_3.pkg"));
    EXPECT_EQ(korvotest::ReadFile(ConfigPath()), config);
}

TEST_F(NetdConfigErrorsTest, ServeRefusesARootWithoutKeysWritingNothing) {
    const std::string bare = m_Dir / "bare";
    korvotest::RunCommand("mkdir -p " + Quote(bare));
    korvotest::WriteFile(bare + "/netd.cfg", cszBaseConfig);
    for (const char* pszMissing : {"", "keys/instance_public.sig"}) {
        SCOPED_TRACE(pszMissing);
        std::string root = bare;
        std::string missing = bare + "/keys/root_public.der";
        if (*pszMissing) {  // keys whose signature of the instance key went missing
            root = m_Root;
            missing = m_Root + "/" + pszMissing;
            korvotest::RunCommand("rm " + Quote(missing));
        }
        std::string output;
        EXPECT_EQ(netdtest::RunNetd({"serve", root}, &output), 1);
        EXPECT_EQ(output, "korvo-netd: Network root " + root + " has no keys (" + missing +
                              " is missing): run korvo-netd keygen " + root + "\n");
        EXPECT_FALSE(Exists(root + "/run")) << "the run directory was made";
    }
}

// A fresh root as keygen writes it (its fixed ports made free ones) announces
// no package: a client without one is up to date. pkg publish then sets the
// version on the same line, and the client needs the update. The private
// keys are not needed to serve.
TEST_F(NetdConfigErrorsTest, StarterRootAnnouncesNoPackageUntilOneIsPublished) {
    std::string config = korvotest::ReadFile(ConfigPath());
    EXPECT_NE(config.find("\nCustomPackageVersions KorvoAPIUpdater=0\n"), std::string::npos) << config;
    for (const std::string setting : {"DirectoryServerPort=", "ConfigServerPort="}) {
        const size_t at = config.find("\n" + setting + "2703");
        ASSERT_NE(at, std::string::npos) << setting;
        config.replace(at + 1 + setting.size(), 5, "0");
    }
    korvotest::WriteFile(ConfigPath(), config + "ContentServerDirectoryPort=0\n");
    korvotest::RunCommand("mkdir " + Quote(m_Dir / "private") + " && mv " + Quote(m_Root) + "/keys/*_private.der " +
                          Quote(m_Dir / "private"));

    CNetdProcess netd(m_Root, m_Dir / "run");
    netdtest::CCheckResult fresh = netdtest::RunCheck(Client(), netd.ClientConfigPath());
    EXPECT_TRUE(fresh.Current()) << fresh.iExit << " " << fresh.output;
    // Nothing to fetch either: a self-update succeeds without a word.
    std::string output;
    EXPECT_EQ(netdtest::RunKorvo(Client(), netd.ClientConfigPath(), "self-update", &output), 0) << output;
    EXPECT_EQ(output, "");

    korvotest::RunCommand("mv " + Quote(m_Dir / "private") + "/* " + Quote(m_Root + "/keys/"));
    korvotest::WriteFile(m_Dir / "pkg/KorvoAPIUpdater.dll", "library");
    netdtest::Netd("pkg publish " + Quote(m_Root) + " KorvoAPIUpdater 3 " + Quote(m_Dir / "pkg"));
    const std::string published = korvotest::ReadFile(ConfigPath());
    EXPECT_NE(published.find("\nCustomPackageVersions KorvoAPIUpdater=3\n"), std::string::npos) << published;
    EXPECT_EQ(published.find("KorvoAPIUpdater=0"), std::string::npos) << published;
    netdtest::CCheckResult announced = netdtest::RunCheck(Client(), netd.ClientConfigPath());
    EXPECT_TRUE(announced.NeedsUpdate()) << announced.iExit << " " << announced.output;
}

// A netd.cfg without the line (written by hand) gets one from pkg publish.
TEST_F(NetdConfigErrorsTest, PkgPublishAddsTheCustomPackageVersionsLine) {
    korvotest::WriteFile(ConfigPath(), cszBaseConfig);
    korvotest::WriteFile(m_Dir / "pkg/KorvoAPIUpdater.dll", "library");
    netdtest::Netd("pkg publish " + Quote(m_Root) + " KorvoAPIUpdater 4 " + Quote(m_Dir / "pkg"));
    EXPECT_EQ(korvotest::ReadFile(ConfigPath()), std::string(cszBaseConfig) + "CustomPackageVersions KorvoAPIUpdater=4\n");
}

// The library reports a malformed Korvo.cfg line with the file and the line
// (no server is needed: the configuration is read first).
TEST_F(NetdConfigErrorsTest, MalformedKorvoCfgLineNamesFileAndLine) {
    const std::string cfg = m_Dir / "Korvo.cfg";
    korvotest::WriteFile(cfg, "# client\nGeneralDirectoryServer_FindServerIPAddrPorts=127.0.0.1:1\n\nthis is = not valid\n");
    netdtest::CCheckResult r = netdtest::RunCheck(Client(), cfg);
    EXPECT_TRUE(r.Failed()) << r.output;
    EXPECT_EQ(r.output, "ERROR: CheckForUpdate - " + cfg + " line 4: Missing key/value separator ('=') in line: this "
                        "is = not valid\n");
}

// Names the library does not read are a warning of korvo on standard error,
// one line each with the file and line; the command goes on as always.
TEST_F(NetdConfigErrorsTest, UnknownKorvoCfgNamesAreWarnedByTheHost) {
    korvotest::WriteFile(ConfigPath(), std::string(cszBaseConfig) + "CustomPackageVersions KorvoAPIUpdater=0\n");
    CNetdProcess netd(m_Root, m_Dir / "run");
    const std::string cfg = m_Dir / "Korvo.cfg";
    const std::string written = korvotest::ReadFile(netd.ClientConfigPath());
    korvotest::WriteFile(cfg, written + "ContentSessionsPerDepot=2\nNetworkConectTimeoutSeconds=5\n"
                                        "FeatureOfANewerVersion=1\nnet UpdateRetryPauseSeconds=1\n");
    // The first added line.
    const long uFirst = 1 + std::count(written.begin(), written.end(), '\n');
    const std::string expected =
        "korvo: warning: " + cfg + " line " + std::to_string(uFirst + 1) +
        ": unknown key NetworkConectTimeoutSeconds (did you mean NetworkConnectTimeoutSeconds?)\n"
        "korvo: warning: " + cfg + " line " + std::to_string(uFirst + 2) + ": unknown key FeatureOfANewerVersion\n"
        "korvo: warning: " + cfg + " line " + std::to_string(uFirst + 3) +
        ": unknown key net.UpdateRetryPauseSeconds (did you mean UpdateRetryPauseSeconds?)\n";

    std::string errors;
    EXPECT_EQ(netdtest::RunKorvo(Client(), cfg, "check", &errors, " 2>&1 >/dev/null"), 1);
    EXPECT_EQ(errors, expected);
    std::string output;
    EXPECT_EQ(netdtest::RunKorvo(Client(), cfg, "check", &output, " 2>/dev/null"), 1);
    EXPECT_EQ(output, "") << "the library printed something";
    // The client Korvo.cfg serve writes holds only names the library reads.
    EXPECT_EQ(netdtest::RunKorvo(Client(), netd.ClientConfigPath(), "check", &errors, " 2>&1 >/dev/null"), 1);
    EXPECT_EQ(errors, "");
}

}  // namespace
