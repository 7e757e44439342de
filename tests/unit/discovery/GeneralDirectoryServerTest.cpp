/*
 * Tests how the general directory server list is built from Korvo.cfg or the built-in text, and
 * how FindServerIPAddrPorts walks that list, sends a request of a kind with an optional selector,
 * and appends the endpoints of the reply. Where a server is needed, a CScriptedDirectory answers
 * with fixed bytes built by DirectoryReply: a 4-byte big-endian length, a 2-byte big-endian count
 * and 6 bytes per endpoint. ErrorOf turns a thrown std::exception into its text, so each failure
 * is checked by its message.
 */
#include "discovery/GeneralDirectoryServer.h"

#include <gmock/gmock.h>

#include "DiscoveryFixture.h"
#include "core/CCommandStatusControl.h"
#include "net/CNetworkException.h"

using discoverytest::CDiscoveryTest;
using discoverytest::CScriptedDirectory;
using discoverytest::CScriptedServer;
using discoverytest::DirectoryReply;
using ::testing::HasSubstr;

namespace {

// Endpoint 10.0.0.d:port, used only as data inside replies and never connected to.
common::CIPAddrPort Ep(uint8_t d, uint16_t port) { return common::CIPAddrPort::FromOctets(10, 0, 0, d, port); }

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    // An empty result means the call returned, or threw with empty text.
    return "";
}

class GeneralDirectoryServerTest : public CDiscoveryTest {};

TEST_F(GeneralDirectoryServerTest, ConfiguredListReplacesBuiltInAndDefaultsThePort) {
    WriteConfig("GeneralDirectoryServer_FindServerIPAddrPorts=\"127.0.0.1:4000 127.0.0.1\"\n");
    std::vector<common::CIPAddrPort> list = Varn::GetGeneralDirectoryServerList();
    ASSERT_EQ(list.size(), 2u);
    // Sorted by port because the test does not rely on the order of the returned list.
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.m_u16Port < b.m_u16Port; });
    EXPECT_EQ(list[0].ToString(), "127.0.0.1:4000");
    // The entry written without a port got the default 5273.
    EXPECT_EQ(list[1].ToString(), "127.0.0.1:5273");
    // Configured list and no "enable": no host-name fallbacks.
    EXPECT_TRUE(Varn::GetGeneralDirectoryServerFallbackList().empty());
}

TEST_F(GeneralDirectoryServerTest, BuiltInListIsUsedWithoutConfiguration) {
    std::vector<common::CIPAddrPort> expected;
    // Parsed with the same default port 5273, so both lists compare entry by entry.
    common::ParseIPAddrPortList(Varn::GetBuiltInGeneralDirectoryServerText(), 0, 5273, expected);
    ASSERT_FALSE(expected.empty());
    std::vector<common::CIPAddrPort> list = Varn::GetGeneralDirectoryServerList();
    EXPECT_EQ(list.size(), expected.size());
    for (const auto& e : expected) EXPECT_NE(std::find(list.begin(), list.end(), e), list.end()) << e.ToString();
}

TEST_F(GeneralDirectoryServerTest, FallbacksLeaveOutPrimaryEntries) {
    // Fallbacks enabled with a list that already holds every fallback
    // endpoint: nothing is left to fall back on.
    std::vector<common::CIPAddrPort> fallbacks;
    common::ParseIPAddrPortList(Varn::GetGeneralDirectoryServerFallbackText(), 0, 5273, fallbacks);
    std::string list;
    for (const auto& e : fallbacks) list += " " + e.ToString();
    WriteConfig("GeneralDirectoryServer_FindServerIPAddrPorts=\"" + list +
                "\"\nGeneralDirectoryServer_UseDNSFallbacks=enable\n");
    EXPECT_TRUE(Varn::GetGeneralDirectoryServerFallbackList().empty());
}

TEST_F(GeneralDirectoryServerTest, RequestCarriesKindAndSelectorAndRepliesAreAppended) {
    CScriptedDirectory directory(DirectoryReply({Ep(1, 100), Ep(2, 200)}));
    std::vector<common::CIPAddrPort> out{Ep(9, 9)};
    uint32_t uSelector = 0x04030201;
    // Returns 2, the number of endpoints appended, not the size of out.
    EXPECT_EQ(Varn::FindServerIPAddrPorts(28, {directory.Endpoint()}, out, nullptr, &uSelector, 4), 2u);
    // The request is the kind byte 28 followed by the 4 selector bytes, low byte first.
    EXPECT_EQ(directory.LastRequest(), (std::vector<uint8_t>{28, 0x01, 0x02, 0x03, 0x04}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], Ep(9, 9));  // what was there stays first
    std::sort(out.begin() + 1, out.end(), [](auto& a, auto& b) { return a.m_u16Port < b.m_u16Port; });
    EXPECT_EQ(out[1], Ep(1, 100));
    EXPECT_EQ(out[2], Ep(2, 200));
}

// Replies that must be refused, each with the message it fails with.
struct CBadReply {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* expected;  // "" when the reply is valid and empty
};

TEST_F(GeneralDirectoryServerTest, HostileRepliesAreRefused) {
    // 43 endpoints make a length prefix of 2 + 43 * 6 = 260, which is refused before any entry is
    // read.
    std::vector<uint8_t> tooMany = DirectoryReply(std::vector<common::CIPAddrPort>(43, Ep(1, 1)));
    // The lengths trace as follows: 9 covers the count, one endpoint and a stray byte; 8 covers
    // one endpoint while the count says 2; the truncated reply promises 8 bytes, sends 3, and the
    // server then closes.
    const CBadReply cases[] = {
        {"count 0", {0, 0, 0, 2, 0, 0}, ""},
        {"one byte too many", {0, 0, 0, 9, 0, 1, 10, 0, 0, 1, 1, 0, 7}, "ProtocolError - Message not fully consumed"},
        {"count beyond the message", {0, 0, 0, 8, 0, 2, 10, 0, 0, 1, 1, 0}, "ProtocolError - Not enough data"},
        {"43 endpoints", tooMany, "ProtocolError - Bad message LengthPrefix"},
        {"zero length", {0, 0, 0, 0}, "ProtocolError - Bad message LengthPrefix"},
        {"truncated", {0, 0, 0, 8, 0, 1, 10}, "Connection Closed by Peer"},
    };
    for (const CBadReply& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedDirectory directory(c.bytes);
        std::vector<common::CIPAddrPort> out;
        std::string error = ErrorOf([&] { Varn::FindServerIPAddrPorts(3, {directory.Endpoint()}, out, nullptr); });
        // An empty expected text marks the valid reply with count 0, which must not throw.
        if (*c.expected == 0) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_THAT(error, HasSubstr(c.expected));
        }
        // No case leaves a partial result in out.
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(GeneralDirectoryServerTest, WalkSkipsRefusedConnectionsAndRefusedVersions) {
    // Completes the connection but answers the handshake with 0, refusing the version.
    CScriptedServer versionRefused([](common::CTcpServerConnection& c) { discoverytest::AnswerDirectoryHandshake(c, 0); });
    CScriptedDirectory good(DirectoryReply({Ep(5, 5)}));
    std::vector<common::CIPAddrPort> list{discoverytest::RefusingEndpoint(), versionRefused.Endpoint(), good.Endpoint()};
    std::vector<common::CIPAddrPort> out;
    // The walk moves past the refused connection and the refused version to the third server,
    // which is asked exactly once.
    EXPECT_EQ(Varn::FindServerIPAddrPorts(3, list, out, nullptr), 1u);
    EXPECT_EQ(good.Requests(), 1);

    std::string error = ErrorOf([&] {
        Varn::FindServerIPAddrPorts(3, {discoverytest::RefusingEndpoint(), versionRefused.Endpoint()}, out, nullptr);
    });
    // The code is the refused connect's, not what the later refusal of the
    // version left behind.
    EXPECT_EQ(error, "Failed to connect to any GeneralDirectoryServer, WinSock Error 10061 \"Connection refused\"");
}

TEST_F(GeneralDirectoryServerTest, AbortSkipsEveryServer) {
    CScriptedDirectory good(DirectoryReply({Ep(5, 5)}));
    common::CCommandStatusControl control;
    // Abort is requested before the call, so the walk skips every server without connecting.
    control.RequestAbort();
    std::vector<common::CIPAddrPort> out;
    EXPECT_THAT(ErrorOf([&] { Varn::FindServerIPAddrPorts(3, {good.Endpoint()}, out, &control); }),
                HasSubstr("Failed to connect to any GeneralDirectoryServer"));
    EXPECT_EQ(good.Requests(), 0);
}

TEST_F(GeneralDirectoryServerTest, EmptyConfiguredListFails) {
    // The quoted list holds only a comma, which parses to no endpoints.
    WriteConfig("GeneralDirectoryServer_FindServerIPAddrPorts=\",\"\n");
    EXPECT_EQ(ErrorOf([] { Varn::GetGeneralDirectoryServerList(); }), "No IP:ports provided for GeneralDirectoryServers");
}

}  // namespace
