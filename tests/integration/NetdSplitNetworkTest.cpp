// One network served by several korvo-netd processes on one root (as on
// several machines, here all on 127.0.0.1 with their own ports): serve
// --roles and --host, the directories listing servers of other processes,
// and the settings refused at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "NetdProcess.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/GeneralDirectoryServer.h"
#include "net/CSocket.h"
#include "net/CWSABUFWrapper.h"
#include "platform/Socket.h"
#include "platform/SocketStartup.h"
#include "support/CTcpServer.h"

using netdtest::CNetdProcess;
using netdtest::Netd;
using netdtest::Quote;

namespace {

const uint32_t cu32Loopback = common::CIPAddrPort::FromOctets(127, 0, 0, 1, 0).m_u32IPAddr;

// A listening socket on a port the system chose; closed when the object goes.
struct CHeldPort {
    CHeldPort() : socket(platform::ListenTcp(cu32Loopback, 0, 1, &u16Port)) {}
    uint16_t u16Port = 0;  // before socket, which sets it
    common::CSocket socket;
};

// Distinct free ports, released before the servers take them: a network of
// several processes needs fixed ports, since each lists the others' servers.
std::vector<uint16_t> FreePorts(size_t uCount) {
    std::vector<CHeldPort> held(uCount);
    std::vector<uint16_t> ports;
    for (const CHeldPort& h : held) ports.push_back(h.u16Port);
    return ports;
}

class NetdSplitNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SocketStartup();
        m_Root = m_Dir / "root";
        Netd("keygen " + Quote(m_Root));
        m_Ports = FreePorts(6);
        korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "src7/sub") + " " + Quote(m_Dir / "src8") + " " +
                              Quote(m_Dir / "pkg7/data"));
        korvotest::WriteFile(m_Dir / "src7/game.bin", std::string(200000, 'g') + "end");
        korvotest::WriteFile(m_Dir / "src7/sub/readme.txt", "two depots\n");
        korvotest::WriteFile(m_Dir / "src8/extra.dat", std::string(70000, '\x07'));
        korvotest::WriteFile(m_Dir / "pkg7/KorvoAPIUpdater.dll", "library version 7");
        korvotest::WriteFile(m_Dir / "pkg7/data/readme.txt", "readme 7");
    }
    void TearDown() override { platform::SocketCleanup(); }

    std::string Port(size_t i) const { return std::to_string(m_Ports[i]); }
    // netd.cfg with every server on a fixed port, less the line of the root
    // setting drop, then extra lines.
    std::string NetworkConfig(const std::string& extra, const std::string& drop = "") const {
        std::string config;
        for (const std::string& line : {"DirectoryServerPort=" + Port(0), "ConfigServerPort=" + Port(1),
                                        "ContentServerDirectoryPort=" + Port(2), "PublicContentServerPort=" + Port(3),
                                        std::string("CellId=1"), "ContentServer.1 CellId=1 Port=" + Port(4),
                                        "ContentServer.2 CellId=1 Port=" + Port(5)})
            if (drop.empty() || line.rfind(drop + "=", 0) != 0) config += line + "\n";
        return config + extra;
    }
    // NetworkConfig(extra), a two-depot application (7 with 8 at extra/) and
    // KorvoAPIUpdater 7.
    void WriteNetwork(const std::string& extra) {
        korvotest::WriteFile(m_Root + "/netd.cfg", NetworkConfig(extra));
        Netd("app create " + Quote(m_Root) + " 7 Game --depot 7 --depot 8:extra");
        Netd("depot publish " + Quote(m_Root) + " 7 " + Quote(m_Dir / "src7"));
        Netd("depot publish " + Quote(m_Root) + " 8 " + Quote(m_Dir / "src8"));
        Netd("pkg publish " + Quote(m_Root) + " KorvoAPIUpdater 7 " + Quote(m_Dir / "pkg7"));
    }
    std::string RunDir(const std::string& name) {
        korvotest::RunCommand("mkdir -p " + Quote(m_Dir / name));
        return m_Dir / name;
    }

    // korvo update of the application and korvo self-update, each in a
    // client directory of its own; both trees byte for byte.
    void ExpectUpdatesThrough(const std::string& clientConfig) {
        const std::string game = RunDir("game-client");
        std::string output;
        ASSERT_EQ(netdtest::RunKorvo(game, clientConfig, "update 7 " + Quote(m_Dir / "game"), &output), 0) << output;
        for (const char* name : {"game.bin", "sub/readme.txt"})
            EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/" + name), korvotest::ReadFile(m_Dir / "src7/" + name)) << name;
        EXPECT_EQ(korvotest::ReadFile(m_Dir / "game/extra/extra.dat"), korvotest::ReadFile(m_Dir / "src8/extra.dat"));

        const std::string self = RunDir("self-client");
        ASSERT_EQ(netdtest::RunKorvo(self, clientConfig, "self-update", &output), 0) << output;
        for (const char* name : {"KorvoAPIUpdater.dll", "data/readme.txt"})
            EXPECT_EQ(korvotest::ReadFile(self + "/" + name), korvotest::ReadFile(m_Dir / "pkg7/" + name)) << name;
    }

    korvotest::CTempDir m_Dir;
    std::string m_Root;
    std::vector<uint16_t> m_Ports;
};

// The directory, config server and content-server directory in one
// process, the public content server and the content servers in another:
// the first lists servers it does not run, and the second's client
// configuration names the first's directory server.
TEST_F(NetdSplitNetworkTest, RolesSplitOverTwoProcessesServeAppAndSelfUpdate) {
    WriteNetwork("");
    CNetdProcess front(m_Root, RunDir("front"), {}, {"--roles", "directory,config,csds"});
    CNetdProcess files(m_Root, RunDir("files"), {}, {"--roles", "public-content,cs"});
    // Every process also serves its own metrics.
    EXPECT_EQ(front.Roles(), (std::vector<std::string>{"directory", "config", "csds", "metrics"}));
    EXPECT_EQ(files.Roles(), (std::vector<std::string>{"public-content-1", "cs-1", "cs-2", "metrics"}));
    const std::string clientConfig = korvotest::ReadFile(files.ClientConfigPath());
    EXPECT_EQ(clientConfig, korvotest::ReadFile(front.ClientConfigPath()));
    EXPECT_NE(clientConfig.find("\"127.0.0.1:" + Port(0) + "\""), std::string::npos) << clientConfig;

    ExpectUpdatesThrough(files.ClientConfigPath());
    EXPECT_GT(front.CountLogLines("csds", "form=B"), 0) << front.Log();
    EXPECT_GT(files.CountLogLines("cs-1", "") + files.CountLogLines("cs-2", ""), 0) << files.Log();
    EXPECT_GT(files.CountLogLines("public-content-1", ""), 0) << files.Log();
    EXPECT_EQ(front.CountLogLines("cs-1", "") + front.CountLogLines("public-content-1", ""), 0) << front.Log();
}

// Host namespaces: three processes, each serving its host's roles; a
// content server named alone goes to its own host.
TEST_F(NetdSplitNetworkTest, HostNamespacesPlaceServersOnThreeProcesses) {
    WriteNetwork("Host.front Roles=directory,config,csds ListenAddress=127.0.0.1 AnnouncedAddress=127.0.0.1\n"
                 "Host.files Roles=public-content,cs-1\n"
                 "Host.depots Roles=cs-2\n");
    CNetdProcess front(m_Root, RunDir("front"), {}, {"--host", "front"});
    CNetdProcess files(m_Root, RunDir("files"), {}, {"--host", "files"});
    CNetdProcess depots(m_Root, RunDir("depots"), {}, {"--host", "depots"});
    EXPECT_EQ(files.Roles(), (std::vector<std::string>{"public-content-1", "cs-1", "metrics"}));
    EXPECT_EQ(depots.Roles(), (std::vector<std::string>{"cs-2", "metrics"}));
    EXPECT_EQ(korvotest::ReadFile(depots.ClientConfigPath()), korvotest::ReadFile(front.ClientConfigPath()));

    ExpectUpdatesThrough(depots.ClientConfigPath());
    // Both content servers of the description are listed, each in its own process.
    EXPECT_GT(front.CountLogLines("csds", "form=B max="), 0);
    EXPECT_NE(front.Log().find(" count=2"), std::string::npos) << front.Log();
    EXPECT_GT(files.CountLogLines("cs-1", "") + depots.CountLogLines("cs-2", ""), 0);
}

// The content servers the content-server directory hands out for depot 7
// version 1, by port.
std::vector<uint16_t> ListedContentServers(const common::CIPAddrPort& csds) {
    std::vector<Varn::CContentServerRecord> records;
    Varn::GetContentServersForAppVersion(csds, records, 8, 1, 7, 1, Varn::cuAnyContentServerId, nullptr);
    std::vector<uint16_t> ports;
    for (const Varn::CContentServerRecord& r : records) ports.push_back(r.m_Endpoint.m_u16Port);
    std::sort(ports.begin(), ports.end());
    return ports;
}

// Health checks across processes: the content-server directory leaves out a
// content server that answers garbage, is stopped (accepts, never answers)
// or is gone, and lists it again once it answers; when every server holding
// the version is down it lists them all; the directory server does the same
// for the content-server directory, its only one. One log line per change.
TEST_F(NetdSplitNetworkTest, HealthChecksLeaveOutServersThatStopAnsweringAndTakeThemBack) {
    // A timeout generous enough that a loaded machine (sanitizer builds) does
    // not make a sound server miss it: the counts of lines below are exact.
    WriteNetwork("HealthCheckIntervalMs=50\nHealthCheckTimeoutMs=1500\nHealthCheckFailures=2\n");
    const std::string cs1 = "127.0.0.1:" + Port(4), cs2 = "127.0.0.1:" + Port(5);
    const uint16_t u16Cs1 = m_Ports[4], u16Cs2 = m_Ports[5];
    const std::vector<uint16_t> both = {std::min(u16Cs1, u16Cs2), std::max(u16Cs1, u16Cs2)};

    // cs-2's port first answers the handshake with text.
    auto garbage = std::make_unique<common::CTcpServer>(common::MakeTcpHandlerFactory([](common::CTcpServerConnection& c) {
        c.Wrapper().Append("HTTP/1.0 400 Bad Request\r\n\r\n", 28);
        c.Send();
    }));
    garbage->Start(u16Cs2);
    // Each process starts after the servers it checks listen, so that no
    // first check meets a server not started yet (the counts of lines below
    // are exact).
    CNetdProcess files(m_Root, RunDir("files"), {}, {"--roles", "public-content,cs-1"});
    CNetdProcess csds(m_Root, RunDir("csds"), {}, {"--roles", "csds"});
    CNetdProcess front(m_Root, RunDir("front"), {}, {"--roles", "directory,config"});
    const common::CIPAddrPort csdsEndpoint = csds.Endpoint("csds");
    ASSERT_TRUE(csds.WaitForLogLines("health", cs2 + " content-server down: answered the version handshake with 72, "
                                                "not 1 (2 failed checks)"))
        << csds.Log();
    EXPECT_EQ(ListedContentServers(csdsEndpoint), (std::vector<uint16_t>{u16Cs1}));
    garbage.reset();

    auto depots = std::make_unique<CNetdProcess>(m_Root, RunDir("depots"), std::vector<std::string>{},
                                                 std::vector<std::string>{"--roles", "cs-2"});
    ASSERT_TRUE(csds.WaitForLogLines("health", cs2 + " content-server up")) << csds.Log();
    EXPECT_EQ(ListedContentServers(csdsEndpoint), both);

    // Stopped: the connection is made, the handshake never answered. An
    // update meanwhile never waits on it.
    depots->Signal("STOP");
    ASSERT_TRUE(csds.WaitForLogLines(
        "health", cs2 + " content-server down: no answer to the version handshake within 1500 ms (2 failed checks)"))
        << csds.Log();
    EXPECT_EQ(ListedContentServers(csdsEndpoint), (std::vector<uint16_t>{u16Cs1}));
    ExpectUpdatesThrough(front.ClientConfigPath());

    // Every content server down: all are listed.
    files.Signal("STOP");
    ASSERT_TRUE(csds.WaitForLogLines("health", cs1 + " content-server down:")) << csds.Log();
    EXPECT_EQ(ListedContentServers(csdsEndpoint), both);
    files.Signal("CONT");
    depots->Signal("CONT");
    ASSERT_TRUE(csds.WaitForLogLines("health", cs1 + " content-server up")) << csds.Log();
    ASSERT_TRUE(csds.WaitForLogLines("health", cs2 + " content-server up", 2)) << csds.Log();

    // Gone: refused connections.
    depots->Signal("KILL");
    ASSERT_TRUE(csds.WaitForLogLines("health", cs2 + " content-server down: connect failed: ")) << csds.Log();
    EXPECT_EQ(ListedContentServers(csdsEndpoint), (std::vector<uint16_t>{u16Cs1}));
    EXPECT_EQ(csds.CountLogLines("health", cs2 + " "), 5) << csds.Log();
    EXPECT_EQ(csds.CountLogLines("health", cs1 + " "), 2) << csds.Log();

    // The directory server checks the content-server directory; its only
    // one stays listed while down.
    EXPECT_EQ(front.CountLogLines("health", ""), 0) << front.Log();
    csds.Signal("STOP");
    ASSERT_TRUE(front.WaitForLogLines("health", "127.0.0.1:" + Port(2) + " csds down: ")) << front.Log();
    std::vector<common::CIPAddrPort> listed;
    Varn::FindServerIPAddrPorts(Varn::eServerKindContentServerDirectory, {front.Endpoint("directory")}, listed, nullptr);
    EXPECT_EQ(listed, (std::vector<common::CIPAddrPort>{csdsEndpoint}));
    csds.Signal("CONT");
    ASSERT_TRUE(front.WaitForLogLines("health", "127.0.0.1:" + Port(2) + " csds up")) << front.Log();
}

// Each bad setting or option stops serve with one line naming it, before
// anything listens: no ports file, no client configuration.
TEST_F(NetdSplitNetworkTest, BadPlacementOrAddressStopsTheStartWithOneLine) {
    CHeldPort busy;
    ASSERT_NE(busy.u16Port, 0);
    const std::string hosts = "Host.front Roles=directory,config,csds\nHost.files Roles=public-content,cs\n";
    const std::string dir = "the default 127.0.0.1, DirectoryServerPort";
    struct CCase {
        const char* pszName;
        std::string config;  // replaces the line of the root setting drop
        std::string drop;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<CCase> cases = {
        {"address no interface has", "DirectoryServerListenAddress=192.0.2.1\n", "", {},
         "directory (DirectoryServerListenAddress, DirectoryServerPort): failed to listen on 192.0.2.1:" + Port(0) +
             ", WinSock Error 10049"},
        {"port in use", "ConfigServerPort=" + std::to_string(busy.u16Port) + "\n", "ConfigServerPort", {},
         "config (the default 127.0.0.1, ConfigServerPort): failed to listen on 127.0.0.1:" +
             std::to_string(busy.u16Port) + ", WinSock Error 10048"},
        {"two servers on one port", "ContentServerDirectoryPort=" + Port(0) + "\n", "ContentServerDirectoryPort", {},
         m_Root + "/netd.cfg line 7: directory (" + dir + ") and csds (the default 127.0.0.1, ContentServerDirectoryPort) both listen on "
         "127.0.0.1:" + Port(0) + "\n"},
        {"wildcard and loopback on one port", "ContentServer.3 ListenAddress=0.0.0.0:" + Port(0) + " AnnouncedAddress=127.0.0.1\n",
         "", {}, m_Root + "/netd.cfg line 8: directory (" + dir + ") and cs-3 (ContentServer.3 ListenAddress) both listen on 127.0.0.1:" +
         Port(0) + " and 0.0.0.0:" + Port(0) + "\n"},
        {"unknown host", hosts, "", {"--host", "elsewhere"},
         "--host elsewhere: netd.cfg has no Host.elsewhere namespace (hosts: files, front)"},
        {"unknown role in --roles", "", "", {"--roles", "directory,dns"},
         "--roles: unknown role dns (known: directory, config, public-content, csds, cs, public-content-1, cs-1, "
         "cs-2)\n"},
        {"unknown role in Roles=", "Host.front Roles=directory,config,csds,relay\n", "", {"--host", "front"},
         m_Root + "/netd.cfg line 8: Host.front Roles: unknown role relay"},
        {"server on two hosts", hosts + "Host.spare Roles=cs-2\n", "", {"--host", "front"},
         m_Root + "/netd.cfg line 10: cs-2 is in both Host.files Roles and Host.spare Roles"},
        {"server on no host", "Host.front Roles=directory,config,csds,public-content,cs-1\n", "", {"--host", "front"},
         m_Root + "/netd.cfg: cs-2 is in no Host.<name> Roles"},
        {"malformed listening address", "ContentServer.3 ListenAddress=127.0.0\n", "", {},
         m_Root + "/netd.cfg line 8: ContentServer.3 ListenAddress is not an IPv4 address[:port]: 127.0.0"},
        {"announced port out of range", "ConfigServerAnnouncedAddress=127.0.0.1:65536\n", "", {},
         m_Root + "/netd.cfg line 8: ConfigServerAnnouncedAddress is not an IPv4 address[:port]: 127.0.0.1:65536"},
        {"malformed host address", "Host.front Roles=directory AnnouncedAddress=example.org\n", "", {},
         m_Root + "/netd.cfg line 8: Host.front AnnouncedAddress is not an IPv4 address: example.org"},
        {"wildcard with nothing to announce", "ConfigServerListenAddress=0.0.0.0\n", "", {},
         m_Root + "/netd.cfg line 8: config listens on 0.0.0.0 (ConfigServerListenAddress) and has no address to announce: set "
         "ConfigServerAnnouncedAddress"},
        {"health checks that never call a server down", "HealthCheckFailures=0\n", "", {},
         m_Root + "/netd.cfg line 8: HealthCheckFailures must be 1 or more"},
        {"server elsewhere on a port chosen at start", "ContentServer.3 Port=0\n", "", {"--roles", "directory,config,csds"},
         m_Root + "/netd.cfg line 8: cs-3 runs in another process and its port is chosen at start (ContentServer.3 Port is 0)"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        korvotest::WriteFile(m_Root + "/netd.cfg", NetworkConfig(c.config, c.drop));
        const std::string run = RunDir(std::string("run-") + std::to_string(&c - cases.data()));
        std::vector<std::string> args = {"serve", m_Root, "--run-dir", run, "--exit-after", "1"};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        std::string output;
        EXPECT_NE(netdtest::RunNetd(args, &output), 0);
        EXPECT_EQ(output.rfind("korvo-netd: " + c.expected, 0), 0u) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_FALSE(std::ifstream(run + "/ports")) << output;
        EXPECT_FALSE(std::ifstream(run + "/Korvo.cfg")) << output;
    }
}

}  // namespace
