/*
 * Tests the config server address cache: its in-memory list, whose last element is the current
 * endpoint; its persisted form in the blob registry, 6 bytes per endpoint plus a timestamp string;
 * and ConnectThroughAddressCache, which tries cached endpoints, drops dead ones and refills the
 * list from a directory server. The list is read between Lock and Unlock or under a
 * CServerAddressCacheLock, and Unload makes the next Lock reload from the registry, which is how
 * Loaded() sees what a later run would. The last tests cover the authentication caches' names and
 * selectors and the client address values at the registry root.
 */
#include "discovery/ServerAddressCache.h"

#include <gmock/gmock.h>

#include "DiscoveryFixture.h"
#include "net/SocketOps.h"
#include "time/CTime.h"
#include "time/CUnpackedTime.h"

using discoverytest::CDiscoveryTest;
using discoverytest::CScriptedDirectory;
using discoverytest::CScriptedServer;
using discoverytest::DirectoryReply;
using ::testing::HasSubstr;

namespace {

common::CIPAddrPort Ep(uint8_t d, uint16_t port) { return common::CIPAddrPort::FromOctets(10, 0, 0, d, port); }

constexpr const char* cszKey = "KorvoServerAddressCache";
constexpr const char* cszName = "ConfigServerIPAddrPort";
constexpr const char* cszTimestamp = "ConfigServerIPAddrPort_timestamp";

class ServerAddressCacheTest : public CDiscoveryTest {
protected:
    // The process-wide cache; the fixture unloads all caches around each test.
    Varn::CConfigServerIPAddressCache& Cache() { return Varn::GetConfigServerIPAddressCache(); }

    // Stores a list as a previous run would have left it.
    void Persist(const std::vector<common::CIPAddrPort>& list, const std::string* pTimestamp) {
        std::vector<uint8_t> bytes(6 * list.size());
        common::SerializeIPAddrPorts(list, bytes.data(), bytes.size());
        m_pRegistry->CreateKey(cszKey);
        m_pRegistry->SetBinaryValue(cszKey, cszName, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (pTimestamp) m_pRegistry->SetStringValue(cszKey, cszTimestamp, *pTimestamp);
    }
    std::vector<common::CIPAddrPort> Loaded() {
        // Dropping the in-memory copy makes the following Lock read the registry again.
        Cache().Unload();
        Cache().Lock();
        std::vector<common::CIPAddrPort> list = Cache().GetList();
        Cache().Unlock();
        return list;
    }
};

TEST_F(ServerAddressCacheTest, CurrentIsTheLastElementAndEmptyGivesTheMarker) {
    Varn::CServerAddressCacheLock lock(Cache(), nullptr);
    // An empty list yields a marker endpoint with port 0 instead of throwing.
    EXPECT_TRUE(Cache().GetCurrent().IsNone());
    EXPECT_EQ(Cache().GetCurrent().m_u16Port, 0);
    Cache().MarkCurrentBad();
    // Marking bad on an empty list changes nothing, so the cache stays clean.
    EXPECT_FALSE(Cache().IsDirty());  // nothing to drop, nothing to save
    Cache().SetList({Ep(1, 1), Ep(2, 2), Ep(3, 3)});
    EXPECT_EQ(Cache().GetCurrent(), Ep(3, 3));
    Cache().MarkCurrentBad();
    // MarkCurrentBad removes the last element, making the one before it current.
    EXPECT_EQ(Cache().GetCurrent(), Ep(2, 2));
}

TEST_F(ServerAddressCacheTest, SavedListComesBackInOrderWithABackdatedTimestamp) {
    BSL::CTime before = BSL::CTime::Now();
    Cache().Lock();
    Cache().SetList({Ep(1, 1), Ep(2, 2), Ep(3, 27030)});
    Cache().Unlock();
    std::vector<uint8_t> bytes = m_pRegistry->ReadBinaryValue(cszKey, cszName);
    // Each endpoint is its four address octets followed by the port low byte first; 27030 is
    // 0x6996, stored as 0x96, 0x69.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{10, 0, 0, 1, 1, 0, 10, 0, 0, 2, 2, 0, 10, 0, 0, 3, 0x96, 0x69}));
    BSL::CTime stamp(BSL::CUnpackedTime::FromString(m_pRegistry->GetStringValue(cszKey, cszTimestamp)));
    EXPECT_LE(stamp.GetMicroseconds(), BSL::CTime::Now().GetMicroseconds());
    // The saved timestamp may lie up to 1440 minutes before the save, with one second of slack,
    // but never after now.
    EXPECT_GE(stamp.GetMicroseconds(), (before - 1440LL * 60 * 1000000 - 1000000).GetMicroseconds());
    EXPECT_EQ(Loaded(), (std::vector<common::CIPAddrPort>{Ep(1, 1), Ep(2, 2), Ep(3, 27030)}));
}

TEST_F(ServerAddressCacheTest, TimestampDecidesWhetherAPersistedListIsUsed) {
    const int64_t cDay = 86400LL * 1000000;
    struct {
        const char* name;
        int64_t ageUs;  // < 0: no timestamp; 0: unreadable text
        bool bKept;
    } cases[] = {
        {"13 days old", 13 * cDay, true},
        {"14 days old", 14 * cDay, false},
        {"no timestamp", -1, true},
        {"unreadable timestamp", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For age -1 this text is built but not stored, since Persist gets null; for age 0 the
        // unparseable text is stored.
        std::string stamp = c.ageUs > 0 ? (BSL::CTime::Now() - c.ageUs).ToString() : "not a time";
        Persist({Ep(1, 1), Ep(2, 2)}, c.ageUs < 0 ? nullptr : &stamp);
        std::vector<common::CIPAddrPort> list = Loaded();
        // A list 14 days old is dropped on load, while 13 days, no timestamp and an unreadable
        // timestamp all keep it.
        EXPECT_EQ(list.size(), c.bKept ? 2u : 0u);
        // A dropped list is also deleted from the registry.
        EXPECT_EQ(m_pRegistry->ValueExists(cszKey, cszName), c.bKept);
        // A missing or unreadable timestamp is replaced by a fresh one when
        // the list is written again; an expired list loses both values.
        EXPECT_EQ(m_pRegistry->ValueExists(cszKey, cszTimestamp), c.bKept && c.ageUs != 0);
        // Clears the key so each case starts with nothing persisted.
        m_pRegistry->DeleteKeyTreeNoThrow(cszKey);
    }
}

TEST_F(ServerAddressCacheTest, PersistedListOfWrongSizeIsRefused) {
    m_pRegistry->CreateKey(cszKey);
    uint8_t seven[7] = {};
    // Seven bytes is not a multiple of 6, so loading refuses the value inside Lock.
    m_pRegistry->SetBinaryValue(cszKey, cszName, seven, 7);
    Cache().Unload();
    try {
        Cache().Lock();
        Cache().Unlock();
        FAIL() << "loaded";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("Invalid uSizeOfSerializedIPAddrPorts"));
    }
}

TEST_F(ServerAddressCacheTest, ConnectDropsDeadEndpointsAndRefreshesFromTheDirectory) {
    CScriptedServer live([](common::CTcpServerConnection&) {});
    CScriptedDirectory directory(
        DirectoryReply({live.Endpoint(), common::CIPAddrPort(common::cu32NoIPAddr, 5), common::CIPAddrPort(0, 7)}));
    UseDirectoryServers({directory.Endpoint()});
    // Both persisted endpoints refuse connections, so the connect has to fall through to a
    // refresh.
    Persist({discoverytest::RefusingEndpoint(), discoverytest::RefusingEndpoint()}, nullptr);

    auto connect = [](const common::CIPAddrPort& e) { return common::DoBlockingConnect(e, nullptr); };
    common::CIPAddrPort used;
    common::CSocket socket = Varn::ConnectThroughAddressCache(Cache(), nullptr, connect, "none online", &used);
    EXPECT_TRUE(socket.IsValid());
    EXPECT_EQ(used, live.Endpoint());
    // The refresh asked the directory for kind 3 with no selector.
    EXPECT_EQ(directory.LastRequest(), std::vector<uint8_t>{3});
    // Unusable endpoints of the reply were not kept; the new list persisted.
    EXPECT_EQ(Loaded(), std::vector<common::CIPAddrPort>{live.Endpoint()});

    // A second connect uses the cache without asking the directory.
    socket = Varn::ConnectThroughAddressCache(Cache(), nullptr, connect, "none online");
    EXPECT_EQ(directory.Requests(), 1);
}

TEST_F(ServerAddressCacheTest, EmptyDirectoryAnswerFailsWithTheCommandsMessageAndClearsThePersistedList) {
    CScriptedDirectory directory(DirectoryReply({}));
    UseDirectoryServers({directory.Endpoint()});
    Persist({discoverytest::RefusingEndpoint()}, nullptr);
    auto connect = [](const common::CIPAddrPort& e) { return common::DoBlockingConnect(e, nullptr); };
    try {
        // The text passed here becomes the error message when the directory returns no endpoints.
        Varn::ConnectThroughAddressCache(Cache(), nullptr, connect, "No ConfigServers are online");
        FAIL();
    } catch (const common::CRuntimeError& e) {
        EXPECT_STREQ(e.what(), "No ConfigServers are online");
    }
    // The persisted list holding the refused endpoint is gone as well.
    EXPECT_FALSE(m_pRegistry->ValueExists(cszKey, cszName));
}

TEST_F(ServerAddressCacheTest, AuthenticationCachesCarryTheirSelector) {
    CScriptedDirectory directory(DirectoryReply({}));
    UseDirectoryServers({directory.Endpoint()});
    Varn::CMasterAuthenticationServerAddressCache& master = Varn::GetMasterAuthenticationServerAddressCache(7);
    // The cache name carries the selector 7 as a suffix.
    EXPECT_EQ(master.GetName(), "MasterAuthenticationServerIPAddrPort_7");
    Varn::CServerAddressCacheLock lock(master, nullptr);
    // Kind 0 gives nothing, then kind 26 must give exactly one.
    EXPECT_THROW(master.Refresh(), Varn::CFailedToFindMasterAuthenticationServerException);
    // The request is kind 26 followed by selector 7 as 4 bytes, low byte first.
    EXPECT_EQ(directory.LastRequest(), (std::vector<uint8_t>{26, 7, 0, 0, 0}));
    EXPECT_EQ(Varn::GetSlaveAuthenticationServerAddressCache(9).GetName(), "SlaveAuthenticationServerIPAddrPort_9");
}

TEST_F(ServerAddressCacheTest, ClientAddressesAreWrittenOnlyWhenTheyChange) {
    // The first call stores both numbers as values at the registry root.
    Varn::SetClientIPAddresses(0x0A000001, 0x0100007F);
    EXPECT_EQ(m_pRegistry->ReadNumberValue("", "ClientExternalIPAddress"), 0x0A000001u);
    EXPECT_EQ(m_pRegistry->ReadNumberValue("", "ClientLocalIPAddress"), 0x0100007Fu);
    m_pRegistry->DeleteValue("", "ClientLocalIPAddress");
    Varn::SetClientIPAddresses(0x0A000001, 0x0100007F);  // unchanged: no write
    EXPECT_FALSE(m_pRegistry->ValueExists("", "ClientLocalIPAddress"));
    // The getters still report both addresses although the local one was deleted from the
    // registry.
    EXPECT_EQ(Varn::GetClientLocalIPAddress(), 0x0100007Fu);
    EXPECT_EQ(Varn::GetClientExternalIPAddress(), 0x0A000001u);
}

}  // namespace
