// Content-server directory queries against scripted servers: exact request
// bytes of each query, reply decoding, and the reply checks.
#include <gtest/gtest.h>

#include "discovery/ContentServerDirectory.h"
#include "CsdsTestSupport.h"

namespace {

using namespace csdstest;

// Fixed endpoints that appear only inside reply bytes; nothing listens on them.
const common::CIPAddrPort cA = common::CIPAddrPort::FromOctets(10, 0, 0, 1, 27040);
const common::CIPAddrPort cB = common::CIPAddrPort::FromOctets(10, 0, 0, 2, 27041);
const common::CIPAddrPort cC = common::CIPAddrPort::FromOctets(10, 0, 0, 3, 27042);

class CsdsQueriesTest : public discoverytest::CDiscoveryTest {};

// Only the first endpoint of each entry is appended after what out already holds; the count
// returned is the number added.
TEST_F(CsdsQueriesTest, FormAKeepsFirstEndpointsInReplyOrder) {
    CScriptedCSDS csds(Reply(BE16(2) + Entry(5, cA, cC) + Entry(6, cB, cC)));
    std::vector<common::CIPAddrPort> out{cC};
    EXPECT_EQ(Varn::GetContentServersForCell(csds.Endpoint(), out, 3, 9, nullptr), 2u);
    EXPECT_EQ(out, (std::vector<common::CIPAddrPort>{cC, cA, cB}));
    ASSERT_EQ(csds.Requests().size(), 1u);
    // The body is 21 bytes: 3 zero bytes, two zero u32s, u16 3, u32 9 and u32 0xFFFFFFFF.
    EXPECT_EQ(csds.Requests()[0], BE32(21) + std::string(3, '\0') + BE32(0) + BE32(0) + BE16(3) + BE32(9) + BE32(0xFFFFFFFF));
}

TEST_F(CsdsQueriesTest, FormBCapsTheCountAndKeepsSecondEndpointsWithIds) {
    CScriptedCSDS csds(Reply(BE16(2) + Entry(5, cA, cB) + Entry(77, cA, cC)));
    std::vector<Varn::CContentServerRecord> out;
    EXPECT_EQ(Varn::GetContentServersForAppVersion(csds.Endpoint(), out, 200, 9, 440, 12, 0xFFFFFFFF, nullptr), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].m_Endpoint, cB);
    EXPECT_EQ(out[0].m_uContentServerId, 5u);
    EXPECT_EQ(out[1].m_Endpoint, cC);
    EXPECT_EQ(out[1].m_uContentServerId, 77u);
    ASSERT_EQ(csds.Requests().size(), 1u);
    // The body is 25 bytes: 3 header bytes plus five u32s and one u16 (3 + 4 + 4 + 2 + 4 + 4 + 4).
    EXPECT_EQ(csds.Requests()[0], BE32(25) + std::string("\0\0\x01", 3) + BE32(440) + BE32(12) + BE16(127) + BE32(9) +
                                      BE32(0xFFFFFFFF) + BE32(0xFFFFFFFF));
}

TEST_F(CsdsQueriesTest, CellSelectionQueryListsEndpoints) {
    // A cell-selection reply is a u16 count followed by 6-byte endpoints, kept in reply order.
    CScriptedCSDS csds(Reply(BE16(3) + Endpoint6(cC) + Endpoint6(cA) + Endpoint6(cB)));
    std::vector<common::CIPAddrPort> out;
    EXPECT_EQ(Varn::GetCellSelectionServers(csds.Endpoint(), out, nullptr), 3u);
    EXPECT_EQ(out, (std::vector<common::CIPAddrPort>{cC, cA, cB}));
    EXPECT_EQ(csds.Requests().at(0), BE32(1) + std::string("\x03", 1));
}

// A reply length of 0 or a count of 0 gives an empty result without an error; every other case
// must throw with the given prefix.
TEST_F(CsdsQueriesTest, RepliesAreChecked) {
    struct CCase {
        const char* name;
        std::string reply;
        uint8_t uAccept;
        std::string expected;  // "" : empty result without error
    };
    const std::vector<CCase> cases = {
        {"length 0 is an empty answer", BE32(0), 1, ""},
        {"count 0", Reply(BE16(0)), 1, ""},
        {"4 entries for 3 asked", Reply(BE16(4) + Entry(1, cA, cA) + Entry(2, cA, cA) + Entry(3, cA, cA) + Entry(4, cA, cA)), 1,
         "Bad NumOfContentServers from CSDS"},
        {"count above the entries", Reply(BE16(2) + Entry(1, cA, cA)), 1, "ProtocolError - Not enough data"},
        {"bytes after the entries", Reply(BE16(1) + Entry(1, cA, cA) + "x"), 1, "ProtocolError - Message not fully consumed"},
        {"reply larger than the buffer", BE32(513) + std::string(513, '\0'), 1, "ProtocolError - Bad message LengthPrefix"},
        {"version refused", "", 0, "Protocol version not support by CSDS"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedCSDS csds(c.reply, c.uAccept);
        std::vector<common::CIPAddrPort> out;
        std::string message;
        try {
            EXPECT_EQ(Varn::GetContentServersForCell(csds.Endpoint(), out, 3, 1, nullptr), 0u);
        } catch (const std::exception& e) {
            message = e.what();
        }
        // Compares only the prefix of the message; when the expected text is empty, the message
        // must also be empty.
        EXPECT_EQ(message.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(message.empty(), c.expected.empty()) << message;
        // No case, including a partly read reply, leaves anything in out.
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(CsdsQueriesTest, RefusingServerIsDroppedAndTheNextQueryUsesAnother) {
    CScriptedCSDS good(Reply(BE16(1) + Entry(1, cA, cB)));
    CScriptedCSDS refusing("", 0);
    // The refusing server is current, so the first command throws but drops it, and the second
    // uses the good server.
    SetCSDSCache({good.Endpoint(), refusing.Endpoint()});  // the last one is current
    const common::CIPAddrPort any(common::cu32NoIPAddr, 0);
    std::vector<common::CIPAddrPort> out;
    try {
        Varn::GetContentServersForCell(any, out, 3, 1, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Protocol version not support by CSDS");
    }
    EXPECT_EQ(Varn::GetContentServersForCell(any, out, 3, 1, nullptr), 1u);
    EXPECT_EQ(out, std::vector<common::CIPAddrPort>{cA});
    EXPECT_EQ(refusing.Connections(), 1);
}

TEST_F(CsdsQueriesTest, NoServerAnywhereIsReported) {
    discoverytest::CScriptedDirectory directory(discoverytest::DirectoryReply({}));
    UseDirectoryServers({directory.Endpoint()});
    std::vector<common::CIPAddrPort> out;
    try {
        Varn::GetCellSelectionServers(common::CIPAddrPort(common::cu32NoIPAddr, 0), out, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No ContentServerDirectoryServers are online");
    }
    // With no CSDS cached, the directory is asked with the single byte 6 and returns nothing.
    EXPECT_EQ(directory.LastRequest(), std::vector<uint8_t>{6});
}

}  // namespace
