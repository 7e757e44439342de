// korvo-netd as the library's commands and hostile peers see it.
#include <gmock/gmock.h>

#include <filesystem>

#include "NetdProcess.h"
#include "config/CMainConfigDatabase.h"
#include "discovery/ClientContentDescription.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/ServerAddressCache.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "platform/SocketStartup.h"

using netdtest::CNetdProcess;
using ::testing::HasSubstr;

namespace {

// Each test gets a temporary directory holding a network root that announces KorvoAPIUpdater
// version 7, plus empty run and client directories; BecomeClientOf changes process-wide state
// (current directory, config database, registry provider), and TearDown undoes it.
class NetdServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SocketStartup();
        netdtest::MakeNetworkRoot(m_Dir / "root", 7);
        // The server writes its ports file and Korvo.cfg into run, and BecomeClientOf copies that
        // Korvo.cfg into client, so both directories must exist before either step.
        korvotest::RunCommand("mkdir -p " + netdtest::Quote(m_Dir / "run") + " " + netdtest::Quote(m_Dir / "client"));
    }
    void TearDown() override {
        // Only a test that called BecomeClientOf has replaced the provider; otherwise
        // m_PreviousProvider is default-constructed and must not be installed.
        if (m_bProviderSet) Varn::SetDiscoveryRegistryProvider(m_PreviousProvider);
        // Matches the unload in BecomeClientOf, so the next test starts with no server address
        // caches loaded.
        Varn::UnloadAllServerAddressCaches();
        m_pChangeDir.reset();
        common::ResetMainConfigDatabase();
        platform::SocketCleanup();
    }

    // Makes this process a client of the server: its Korvo.cfg in the
    // current directory and a registry of its own.
    std::shared_ptr<common::CBlobRegistry> BecomeClientOf(const CNetdProcess& netd) {
        // The client configuration is read from the current directory, so the server's generated
        // Korvo.cfg is copied to client/ before the directory change below.
        korvotest::WriteFile(m_Dir / "client/Korvo.cfg", korvotest::ReadFile(netd.ClientConfigPath()));
        m_pChangeDir = std::make_unique<korvotest::CChangeDir>(m_Dir / "client");
        // Reset after the directory change, so the next read of the configuration picks up
        // client/Korvo.cfg.
        common::ResetMainConfigDatabase();
        auto pRegistry = std::make_shared<common::CBlobRegistry>(m_Dir / "client/ClientRegistry.blob", false, 1000);
        // The lambda holds the shared_ptr, so the registry lives as long as the provider does; the
        // old provider is kept for TearDown.
        m_PreviousProvider = Varn::SetDiscoveryRegistryProvider([pRegistry] { return pRegistry; });
        m_bProviderSet = true;
        // Address caches loaded before the provider changed are dropped, so discovery reads and
        // writes this test's registry.
        Varn::UnloadAllServerAddressCaches();
        return pRegistry;
    }

    korvotest::CTempDir m_Dir;
    std::unique_ptr<korvotest::CChangeDir> m_pChangeDir;
    Varn::RegistryProvider m_PreviousProvider;
    bool m_bProviderSet = false;
};

// An address with no IP and port 0, passed as the endpoint argument where the test names none.
const common::CIPAddrPort cNone(common::cu32NoIPAddr, 0);

TEST_F(NetdServerTest, InstanceKeySignedByTheRootKeyIsAcceptedAndKept) {
    CNetdProcess netd(m_Dir / "root", m_Dir / "run");
    auto pRegistry = BecomeClientOf(netd);
    EXPECT_NE(Varn::GetInstancePublicKey(cNone), nullptr);
    EXPECT_EQ(pRegistry->ReadBinaryValue("", "KorvoInstancePublicKey"),
              netdtest::ReadBytes(m_Dir / "root/keys/instance_public.der"));
    // Exactly one config-server request with command 4 was logged for the key fetch.
    EXPECT_EQ(netd.CountLogLines("config", "command=4"), 1);
}

TEST_F(NetdServerTest, InstanceKeyWithABadSignatureIsRefusedAndNothingIsWritten) {
    // The fault name is passed to serve as --fault config-bad-instance-signature.
    CNetdProcess netd(m_Dir / "root", m_Dir / "run", {"config-bad-instance-signature"});
    auto pRegistry = BecomeClientOf(netd);
    try {
        Varn::GetInstancePublicKey(cNone);
        FAIL() << "accepted";
    } catch (const common::CRuntimeError& e) {
        // The exception text is compared character for character, spelling included.
        EXPECT_STREQ(e.what(), "KorvoInstanceRSAPublicKey failed signature verifcation");
    }
    EXPECT_FALSE(pRegistry->ValueExists("", "KorvoInstancePublicKey"));
}

TEST_F(NetdServerTest, ContentDescriptionRecordIsSentOnlyWhenTheClientsCopyDiffers) {
    korvotest::WriteFile(m_Dir / "root/netd.cfg", korvotest::ReadFile(m_Dir / "root/netd.cfg") +
                                                      "App.200 Name=Demo InstallDirName=demo CurrentVersion=3 Depots=200,201\n");
    CNetdProcess netd(m_Dir / "root", m_Dir / "run");
    auto pRegistry = BecomeClientOf(netd);
    Varn::CContentDescriptionManager manager(Varn::MakeConfigServerContentDescriptionFetch(), pRegistry);
    // The first Refresh returns true because the client holds no record yet; the second returns
    // false because nothing changed. The log then shows two command 9 requests, one of them with
    // an empty reply (bytes=0).
    EXPECT_TRUE(manager.Refresh());
    EXPECT_EQ(manager.GetAppRecord(200).GetCurrentVersionId(), 3u);
    EXPECT_FALSE(manager.Refresh());
    EXPECT_EQ(netd.CountLogLines("config", "command=9 bytes=0"), 1);
    EXPECT_EQ(netd.CountLogLines("config", "command=9"), 2);
}

TEST_F(NetdServerTest, PublishedVersionsAreAnnouncedWithoutARestart) {
    std::string output;
    korvotest::RunCommand("mkdir " + netdtest::Quote(m_Dir / "tree"));
    korvotest::WriteFile(m_Dir / "tree/file.txt", "content");
    ASSERT_EQ(netdtest::RunNetd({"app", "create", m_Dir / "root", "300", "Game", "--depot", "301:data"}, &output), 0)
        << output;
    CNetdProcess netd(m_Dir / "root", m_Dir / "run");
    auto pRegistry = BecomeClientOf(netd);
    Varn::CContentDescriptionManager manager(Varn::MakeConfigServerContentDescriptionFetch(), pRegistry);
    ASSERT_TRUE(manager.Refresh());
    std::vector<Varn::TAppFilesystem> filesystems = manager.GetAppRecord(300).GetFilesystems();
    ASSERT_EQ(filesystems.size(), 1u);
    EXPECT_EQ(filesystems[0].uAppId, 301u);
    EXPECT_EQ(filesystems[0].mountName, "data");
    EXPECT_EQ(manager.GetAppRecord(301).GetCurrentVersionId(), 0u);
    std::string publicKeyHex = manager.GetAppPublicKeyText(301);
    // Two hex digits per byte: a 294-byte DER key gives 588 characters.
    EXPECT_EQ(publicKeyHex.size(), 2 * netdtest::ReadBytes(m_Dir / "root/keys/app_301_public.der").size());

    // Published while the server runs; the next Refresh sees version 1, with 0xFFFFFFFF as the
    // beta id, meaning no beta.
    ASSERT_EQ(netdtest::RunNetd({"depot", "publish", m_Dir / "root", "301", m_Dir / "tree"}, &output), 0) << output;
    EXPECT_TRUE(manager.Refresh());
    EXPECT_EQ(manager.GetAppRecord(301).GetCurrentVersionId(), 1u);
    EXPECT_EQ(manager.GetAppRecord(301).GetBetaVersionId(), 0xFFFFFFFFu);

    // The beta publish takes version 2 with its password, while the current version stays 1 and
    // the app key is unchanged.
    ASSERT_EQ(netdtest::RunNetd({"depot", "publish", m_Dir / "root", "301", m_Dir / "tree", "--beta", "tester pass"},
                                &output),
              0)
        << output;
    EXPECT_TRUE(manager.Refresh());
    Varn::CAppRecord depot = manager.GetAppRecord(301);
    EXPECT_EQ(depot.GetCurrentVersionId(), 1u);
    EXPECT_EQ(depot.GetBetaVersionId(), 2u);
    EXPECT_EQ(depot.GetBetaVersionPassword(), "tester pass");
    EXPECT_EQ(depot.GetVersionRecord(2).GetVersionId(), 2u);
    EXPECT_EQ(manager.GetAppPublicKeyText(301), publicKeyHex);

    // A release above the beta ends the beta.
    ASSERT_EQ(netdtest::RunNetd({"depot", "publish", m_Dir / "root", "301", m_Dir / "tree"}, &output), 0) << output;
    EXPECT_TRUE(manager.Refresh());
    EXPECT_EQ(manager.GetAppRecord(301).GetCurrentVersionId(), 3u);
    EXPECT_EQ(manager.GetAppRecord(301).GetBetaVersionId(), 0xFFFFFFFFu);

    // A netd.cfg that no longer builds leaves the last good record in service.
    korvotest::WriteFile(m_Dir / "root/netd.cfg",
                         korvotest::ReadFile(m_Dir / "root/netd.cfg") + "App.301 BetaVersion=soon\n");
    // "soon" is not a number, so the reload fails, Refresh reports no change, and the record for
    // version 3 stays in service.
    EXPECT_FALSE(manager.Refresh());
    EXPECT_EQ(netd.CountLogLines("config", "kept the previous records"), 1);
    // The reason names the file and the line.
    EXPECT_EQ(netd.CountLogLines("config", "/netd.cfg line "), 1) << netd.Log();
    // Three successful reloads, one for each publish; the failed reload is not counted among them.
    EXPECT_EQ(netd.CountLogLines("config", "reloaded netd.cfg"), 3);
}

// Raw bytes to a role; returns what came back before the server closed.
std::vector<uint8_t> Exchange(const common::CIPAddrPort& endpoint, const std::vector<uint8_t>& bytes) {
    // Blocking connect to the role's endpoint; a refused connection is not caught here.
    common::CSocket socket = common::DoBlockingConnect(endpoint, nullptr);
    common::CWSABUFWrapper wrapper(64);
    wrapper.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
    common::DoBlockingSend(socket, wrapper, nullptr);
    std::vector<uint8_t> received;
    try {
        for (;;) {
            // Each pass receives and keeps one byte. The loop ends only through CNetworkException,
            // so a server that never closes keeps this call waiting.
            wrapper.Reset();
            if (wrapper.PrepareToReceive(1)) common::DoBlockingReceive(socket, wrapper, nullptr);
            received.push_back(wrapper.ExtractNextU8());
        }
    } catch (const common::CNetworkException&) {
        // closed by the server
    }
    return received;
}

TEST_F(NetdServerTest, MalformedRequestsAreClosedAndLoggedAndServiceGoesOn) {
    CNetdProcess netd(m_Dir / "root", m_Dir / "run");
    common::CIPAddrPort directory = netd.Endpoint("directory");
    common::CIPAddrPort config = netd.Endpoint("config");
    // Each case gives the role, the raw bytes sent (a 4-byte version, then an optional 4-byte
    // length and a body) and the full reply expected before the close.
    struct {
        const char* name;
        common::CIPAddrPort endpoint;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> reply;
    } cases[] = {
        {"directory, wrong version", directory, {0, 0, 0, 9}, {0}},
        {"directory, prefix beyond 256", directory, {0, 0, 0, 2, 0, 0, 1, 1, 3}, {1}},
        {"directory, kind 0 without selector", directory, {0, 0, 0, 2, 0, 0, 0, 1, 0}, {1}},
        {"config, wrong version", config, {0, 0, 0, 2}, {0}},
        {"config, request length 0", config, {0, 0, 0, 3, 0, 0, 0, 0}, {1, 127, 0, 0, 1}},
        {"config, unknown command", config, {0, 0, 0, 3, 0, 0, 0, 1, 77}, {1, 127, 0, 0, 1}},
        {"config, short digest", config, {0, 0, 0, 3, 0, 0, 0, 2, 9, 0}, {1, 127, 0, 0, 1}},
    };
    // The cases run one after another on fresh connections, so the log counts below sum over all
    // of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(c.endpoint, c.bytes), c.reply);
    }
    // On the directory role, the wrong version is logged as a refused handshake, and the two
    // malformed requests as rejected. On the config role, only the three requests sent after an
    // accepted handshake count as rejected.
    EXPECT_EQ(netd.CountLogLines("directory", "handshake refused version 9"), 1);
    EXPECT_EQ(netd.CountLogLines("directory", "rejected: "), 2);
    EXPECT_EQ(netd.CountLogLines("config", "rejected: "), 3);

    // Still serving.
    netdtest::CCheckResult r = netdtest::RunCheck(m_Dir / "client", netd.ClientConfigPath());
    // The root announces version 7 and the client directory holds nothing, so an update-needed
    // result shows the server still answers.
    EXPECT_TRUE(r.NeedsUpdate()) << r.output;
}

// The ports file and the client Korvo.cfg are written through temporary
// files of their own: whatever sits at a name such as "ports.tmp" (a link
// another user planted, a folder left behind) is neither written through
// nor in the way.
TEST_F(NetdServerTest, RunFilesAreWrittenPastWhatSitsAtATemporaryName) {
    // A file outside the run directory, reachable only through the planted link, must keep its
    // text.
    const std::string outside = m_Dir / "outside.txt";
    korvotest::WriteFile(outside, "not korvo-netd's\n");
    std::filesystem::create_symlink(outside, m_Dir / "run/ports.tmp");
    // A directory at the temporary name of Korvo.cfg must not stop the server from writing the
    // real file.
    std::filesystem::create_directory(m_Dir / "run/Korvo.cfg.tmp");

    CNetdProcess netd(m_Dir / "root", m_Dir / "run");
    EXPECT_EQ(korvotest::ReadFile(outside), "not korvo-netd's\n");
    // The final ports file is a regular file, not the planted link followed or renamed.
    EXPECT_FALSE(std::filesystem::is_symlink(m_Dir / "run/ports"));
    EXPECT_THAT(korvotest::ReadFile(m_Dir / "run/ports"), HasSubstr("directory "));
    EXPECT_THAT(korvotest::ReadFile(netd.ClientConfigPath()), HasSubstr("GeneralDirectoryServer_FindServerIPAddrPorts="));
}

}  // namespace
