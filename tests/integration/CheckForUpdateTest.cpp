// CheckForUpdate through the whole chain: korvo host, shared library, client
// registry, directory server, config-server cache, config server, client
// config record and recorded checksums, against korvo-netd.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "NetdProcess.h"
#include "unit/net/NoProgressTimeoutSupport.h"
#include "unit/net/ScriptedPeer.h"
#include "core/ByteIO.h"
#include "updater/self/Bootstrapper.h"

using netdtest::CNetdProcess;
using netdtest::RunCheck;

namespace {

// Each test gets its own temporary directory holding a network root made by MakeNetworkRoot with
// 7, a run directory for korvo-netd and an empty client directory; each test starts CNetdProcess
// itself so that it can pass fault options.
class CheckForUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Dir / "root";
        netdtest::MakeNetworkRoot(m_Root, 7);
        korvotest::RunCommand("mkdir -p " + netdtest::Quote(m_Dir / "run") + " " + netdtest::Quote(m_Dir / "client"));
    }
    std::string Client() const { return m_Dir / "client"; }

    // Records version 7 and the checksum of KorvoAPIUpdater.dll as a
    // finished self-update would have.
    void RecordInstalledPackage() {
        // The library must exist before its checksum is computed below, since
        // ComputeCustomChecksum reads the file as written here.
        korvotest::WriteFile(Client() + "/KorvoAPIUpdater.dll", "library bytes");
        auto registry = netdtest::ClientRegistryOf(Client());
        registry->CreateKey("ClientAppVersionNum");
        registry->SetStringValue("ClientAppVersionNum", "KorvoAPIUpdater", "7");
        registry->CreateKey("BootStrapperChecksums\\KorvoAPIUpdater");
        // The registry value is two little-endian 32-bit words, 13 and then the file's checksum, 8
        // bytes in all.
        uint8_t value[8];
        common::StoreLE32(value, 13);
        common::StoreLE32(value + 4, updater::ComputeCustomChecksum(Client() + "/KorvoAPIUpdater.dll"));
        registry->SetBinaryValue("BootStrapperChecksums\\KorvoAPIUpdater", "KorvoAPIUpdater.dll", value, 8);
    }

    korvotest::CTempDir m_Dir;
    std::string m_Root;
};

TEST_F(CheckForUpdateTest, AnnouncedVersionRegistryAndChecksumsDecide) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    // A fresh client has no recorded version, so it needs an update; that one run logs exactly one
    // directory lookup and one config request.
    netdtest::CCheckResult fresh = RunCheck(Client(), netd.ClientConfigPath());
    EXPECT_TRUE(fresh.NeedsUpdate()) << fresh.output;
    EXPECT_EQ(netd.CountLogLines("directory", "kind=3 count=1"), 1);
    EXPECT_EQ(netd.CountLogLines("config", "command=1"), 1);

    RecordInstalledPackage();
    // With the version and checksum recorded the check reports current; the directory count stays
    // at 1 because this process read the config server from the persisted cache, while the config
    // count rises to 2 because each run still asks the config server.
    netdtest::CCheckResult current = RunCheck(Client(), netd.ClientConfigPath());
    EXPECT_TRUE(current.Current()) << current.output;
    // The second process found the config server in the persisted cache.
    EXPECT_EQ(netd.CountLogLines("directory", "kind="), 1);
    EXPECT_EQ(netd.CountLogLines("config", "command=1"), 2);

    std::string inhibited = m_Dir / "inhibited.cfg";
    // A copy of the server's client config with checksum checks switched off; each case picks
    // either this file or the original.
    korvotest::WriteFile(inhibited, korvotest::ReadFile(netd.ClientConfigPath()) + "BootStrapperInhibitCustomChecksum=enable\n");
    struct {
        const char* name;
        const char* content;  // null: deleted
        bool bInhibit;
        bool bNeedsUpdate;
    } cases[] = {
        {"changed library", "Library bytes", false, true},
        {"changed library, checks inhibited", "Library bytes", true, false},
        {"deleted library", nullptr, false, true},
        {"deleted library, checks inhibited", nullptr, true, true},
    };
    // Each case first deletes the library so that a null content leaves it absent; "Library bytes"
    // differs from the recorded file by one letter, which changes its checksum. Inhibiting lets a
    // changed file pass, but a missing one still needs an update.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((Client() + "/KorvoAPIUpdater.dll").c_str());
        if (c.content) korvotest::WriteFile(Client() + "/KorvoAPIUpdater.dll", c.content);
        netdtest::CCheckResult r = RunCheck(Client(), c.bInhibit ? inhibited : netd.ClientConfigPath());
        EXPECT_TRUE(c.bNeedsUpdate ? r.NeedsUpdate() : r.Current()) << r.output;
    }
}

TEST_F(CheckForUpdateTest, FaultyFirstServersAreSkippedInTheSameCall) {
    // The options start a directory server that refuses connections and an extra config server
    // that refuses the version handshake; Endpoint looks servers up by their log name.
    CNetdProcess netd(m_Root, m_Dir / "run", {"directory-refuse-connection", "config-refuse-version"});
    common::CIPAddrPort refusing = netd.Endpoint("config-refusing-version");
    common::CIPAddrPort good = netd.Endpoint("config");
    // The client shuffles what the directory lists; fresh clients are run
    // until one has met the refusing config server first (each does with
    // probability 1/2), and every one of them must succeed.
    bool bMetRefusal = false;
    // At most 16 fresh clients are tried: with probability 1/2 each, all 16 missing the refusing
    // server has a chance of 1 in 65536.
    for (int i = 0; i < 16 && !bMetRefusal; ++i) {
        SCOPED_TRACE(i);
        std::string client = m_Dir / ("client" + std::to_string(i));
        korvotest::RunCommand("mkdir -p " + netdtest::Quote(client));
        // The count is taken before the run so that any increase belongs to this client alone.
        int refusalsBefore = netd.CountLogLines("config-refusing-version", "handshake refused");
        netdtest::CCheckResult r = RunCheck(client, netd.ClientConfigPath());
        ASSERT_TRUE(r.NeedsUpdate()) << r.output;
        // The good server must always be cached, and the refusing one must be left out whenever
        // this client met it.
        std::vector<common::CIPAddrPort> cached = netdtest::PersistedConfigServers(client);
        EXPECT_NE(std::find(cached.begin(), cached.end(), good), cached.end());
        bMetRefusal = netd.CountLogLines("config-refusing-version", "handshake refused") > refusalsBefore;
        if (bMetRefusal) {
            EXPECT_EQ(std::find(cached.begin(), cached.end(), refusing), cached.end());
        }
    }
    EXPECT_TRUE(bMetRefusal);
}

TEST_F(CheckForUpdateTest, UnreachableNetworkPrintsOneErrorLineAndExitsWithTheErrorStatus) {
    korvotest::WriteFile(m_Dir / "nowhere.cfg", "GeneralDirectoryServer_FindServerIPAddrPorts=127.0.0.1:1\n");
    netdtest::CCheckResult r = RunCheck(Client(), m_Dir / "nowhere.cfg");
    EXPECT_TRUE(r.Failed()) << r.iExit << ": " << r.output;
    EXPECT_EQ(r.output, "ERROR: CheckForUpdate - Failed to connect to any GeneralDirectoryServer, WinSock Error 10061 "
                        "\"Connection refused\"\n");
}

TEST_F(CheckForUpdateTest, SilentDirectoryServerEndsAfterTheConfiguredTimeout) {
    // Accepts and never answers.
    korvotest::CScriptedPeer silent({}, korvotest::CScriptedPeer::eHold);
    korvotest::WriteFile(m_Dir / "silent.cfg", "GeneralDirectoryServer_FindServerIPAddrPorts=" +
                                                   silent.Endpoint().ToString() +
                                                   "\nNetworkNoProgressTimeoutSeconds=1\n");
    const auto start = std::chrono::steady_clock::now();
    netdtest::CCheckResult r = RunCheck(Client(), m_Dir / "silent.cfg");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.Failed()) << r.iExit << ": " << r.output;
    EXPECT_EQ(r.output, "ERROR: CheckForUpdate - Failed to connect to any GeneralDirectoryServer, WinSock Error 10060 "
                        "\"Connection timed out\"\n");
    // The run must wait out the configured 1-second no-progress timeout, and finish within
    // cTimeoutMargin after it.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000) + korvotest::cTimeoutMargin);
}

}  // namespace
