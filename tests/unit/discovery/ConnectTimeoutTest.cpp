// A silent host (its SYNs dropped) among the servers of each kind: the
// connect to it ends with the connect timeout, with and without a status
// control, and the command goes on with the next server as it does after a
// refused connect. The no-progress timeout stays at its 60 s default, so only
// the connect timeout can end these connects within the bound.
#include <gtest/gtest.h>

#include "CsdsTestSupport.h"
#include "core/CCommandStatusControl.h"
#include "discovery/CellSelection.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/GeneralDirectoryServer.h"
#include "unit/net/NoProgressTimeoutSupport.h"

namespace {

using namespace csdstest;
using korvotest::CScopedConnectTimeout;
using korvotest::ExpectConnectTimesOut;

const common::CIPAddrPort cA = common::CIPAddrPort::FromOctets(10, 0, 0, 1, 27040);
const common::CIPAddrPort cB = common::CIPAddrPort::FromOctets(10, 0, 0, 2, 27041);

class ConnectTimeoutTest : public discoverytest::CDiscoveryTest, public ::testing::WithParamInterface<bool> {
protected:
    common::CCommandStatusControl* Control() { return GetParam() ? &m_Control : nullptr; }

    CScopedConnectTimeout m_Timeout{korvotest::cShortConnectTimeout};
    CUnreachableServer m_Silent;
    common::CCommandStatusControl m_Control;
};

TEST_P(ConnectTimeoutTest, DirectoryWalkPassesOverASilentServer) {
    discoverytest::CScriptedDirectory good(discoverytest::DirectoryReply({cA}));
    std::vector<common::CIPAddrPort> out;
    EXPECT_EQ(Varn::FindServerIPAddrPorts(3, {m_Silent.Endpoint(), good.Endpoint()}, out, Control()), 1u);
    EXPECT_EQ(out, std::vector<common::CIPAddrPort>{cA});
    EXPECT_EQ(good.Requests(), 1);

    // Alone, the silent server ends the walk with the timed-out connect's code.
    const std::string text = ExpectConnectTimesOut([&] { Varn::FindServerIPAddrPorts(3, {m_Silent.Endpoint()}, out, Control()); });
    EXPECT_EQ(text, "Failed to connect to any GeneralDirectoryServer, WinSock Error 10060 \"Connection timed out\"");
}

TEST_P(ConnectTimeoutTest, ContentServerDirectoryCachePassesOverASilentServer) {
    CScriptedCSDS good(Reply(BE16(1) + Entry(1, cA, cB)));
    SetCSDSCache({good.Endpoint(), m_Silent.Endpoint()});  // the last one is current
    const common::CIPAddrPort any(common::cu32NoIPAddr, 0);
    std::vector<common::CIPAddrPort> out;
    EXPECT_EQ(Varn::GetContentServersForCell(any, out, 3, 1, Control()), 1u);
    EXPECT_EQ(good.Connections(), 1);
    // The silent server was dropped: the next query goes straight to the good one.
    Varn::CCSDSIPAddressCache& cache = Varn::GetCSDSIPAddressCache();
    cache.Lock();
    const common::CIPAddrPort current = cache.GetCurrent();
    cache.Unlock();
    EXPECT_EQ(current, good.Endpoint());

    const std::string text =
        ExpectConnectTimesOut([&] { Varn::GetContentServersForCell(m_Silent.Endpoint(), out, 3, 1, Control()); });
    EXPECT_EQ(text.rfind("Failed to connect to " + m_Silent.Endpoint().ToString() + ", ", 0), 0u) << text;
}

TEST_P(ConnectTimeoutTest, PublicContentServerConnect) {
    const std::string text = ExpectConnectTimesOut([&] { Varn::QueryPublicContentServer(m_Silent.Endpoint(), Control()); });
    EXPECT_EQ(text.rfind("Failed to connect to " + m_Silent.Endpoint().ToString() + ", ", 0), 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(PlainAndPolled, ConnectTimeoutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polled" : "Plain"; });

}  // namespace
