// Every discovery command against a server that accepts and then goes silent,
// at once or in the middle of its reply: the command ends with a timed-out
// network failure within the no-progress timeout (and a margin), with and
// without a status control; a slow server that keeps sending does not.
#include <gtest/gtest.h>

#include <functional>

#include "CsdsTestSupport.h"
#include "core/CCommandStatusControl.h"
#include "records/CClientConfigRecord.h"
#include "discovery/CellSelection.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/GeneralDirectoryServer.h"
#include "unit/net/NoProgressTimeoutSupport.h"
#include "unit/net/ScriptedPeer.h"

namespace {

using namespace csdstest;
using korvotest::CScopedNoProgressTimeout;
using korvotest::CScriptedPeer;
using korvotest::ExpectTimesOut;

class NoProgressTimeoutTest : public discoverytest::CDiscoveryTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CDiscoveryTest::SetUp();
        Varn::ResetCellIdState();
    }
    void TearDown() override {
        Varn::ResetCellIdState();
        CDiscoveryTest::TearDown();
    }
    common::CCommandStatusControl* Control() { return GetParam() ? &m_Control : nullptr; }

    // Runs command against a peer for each stall case: it must time out, and
    // its text must start with the expected one.
    void ExpectEachStallTimesOut(const std::string& replyStart, const std::string& silentText,
                                 const std::string& stalledText,
                                 const std::function<void(const common::CIPAddrPort&)>& command) {
        CScopedNoProgressTimeout timeout;
        for (const korvotest::CStallCase& c : korvotest::StallCases(replyStart)) {
            SCOPED_TRACE(c.pszName);
            CScriptedPeer peer(c.pieces, CScriptedPeer::eHold, 1);
            std::string text = ExpectTimesOut([&] { command(peer.Endpoint()); });
            const std::string& expected = c.pieces.empty() ? silentText : stalledText;
            EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
        }
    }

    common::CCommandStatusControl m_Control;
};

// The directory's reply to a request for one endpoint.
std::string DirectoryBytes() {
    std::vector<uint8_t> reply = discoverytest::DirectoryReply({common::CIPAddrPort::FromOctets(10, 0, 0, 1, 27031)});
    return "\x01" + std::string(reply.begin(), reply.end());
}

TEST_P(NoProgressTimeoutTest, DirectoryLookup) {
    std::vector<common::CIPAddrPort> out;
    // Silence in the handshake counts as that server failing; the walk then
    // runs out of servers.
    ExpectEachStallTimesOut(DirectoryBytes().substr(0, 4), "Failed to connect to any GeneralDirectoryServer, ",
                            "Receive Failure, ", [&](const common::CIPAddrPort& e) {
                                Varn::FindServerIPAddrPorts(3, {e}, out, Control());
                            });
}

TEST_P(NoProgressTimeoutTest, DirectoryLookupFromASlowButMovingServer) {
    CScopedNoProgressTimeout timeout;
    // 13 bytes, one every 100 ms, against a 300 ms timeout.
    CScriptedPeer slow(CScriptedPeer::OneByteEach(DirectoryBytes()), CScriptedPeer::eHold, 100);
    std::vector<common::CIPAddrPort> out;
    EXPECT_EQ(Varn::FindServerIPAddrPorts(3, {slow.Endpoint()}, out, Control()), 1u);
}

TEST_P(NoProgressTimeoutTest, ConfigServerCommand) {
    // Accepted, the client's address, then 2 of the 4 bytes of the record size.
    ExpectEachStallTimesOut("\x01" + BE32(0x7F000001) + std::string("\0\0", 2), "Receive Failure, ", "Receive Failure, ",
                            [&](const common::CIPAddrPort& e) { Varn::GetClientConfigRecord(e, Control()); });
}

TEST_P(NoProgressTimeoutTest, ContentServerDirectoryQuery) {
    std::vector<common::CIPAddrPort> out;
    ExpectEachStallTimesOut("\x01" + BE32(18) + BE16(1), "Receive Failure, ", "Receive Failure, ",
                            [&](const common::CIPAddrPort& e) {
                                Varn::GetContentServersForCell(e, out, 3, 9, Control());
                            });
}

TEST_P(NoProgressTimeoutTest, CellSelectionsCellIdQuery) {
    // The only candidate connects at once, so the probes pick it; then it
    // does not answer the cell-id query.
    ExpectEachStallTimesOut(std::string("\x01\x00\x00", 3), "Receive Failure, ", "Receive Failure, ",
                            [&](const common::CIPAddrPort& e) {
                                CScriptedCSDS csds(Reply(BE16(1) + Endpoint6(e)));
                                SetCSDSCache({csds.Endpoint()});
                                Varn::FindCellId(Control());
                            });
}

// With a status control the config server runs its own connect loop: it too
// gives up on a connect that stays pending, and a refused connect keeps its
// own code.
TEST_P(NoProgressTimeoutTest, ConfigServerConnect) {
    CScopedNoProgressTimeout timeout;
    CUnreachableServer unreachable;
    std::string text = ExpectTimesOut([&] { Varn::GetClientConfigRecord(unreachable.Endpoint(), Control()); });
    EXPECT_EQ(text.rfind("Failed to connect to " + unreachable.Endpoint().ToString() + ", ", 0), 0u) << text;

    try {
        Varn::GetClientConfigRecord(discoverytest::RefusingEndpoint(), Control());
        ADD_FAILURE() << "no exception";
    } catch (const common::CConnectException& e) {
        EXPECT_NE(std::string(e.what()).find(", WinSock Error 10061 \"Connection refused\""), std::string::npos)
            << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndPolled, NoProgressTimeoutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polled" : "Plain"; });

}  // namespace
