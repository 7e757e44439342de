/*
 * Tests a TCP server that gives each accepted connection its own handler made by a factory, here
 * the echo role. The client side uses the blocking socket operations, with Exchange sending one
 * length-prefixed message and reading back one reply. The tests cover concurrent connections, the
 * size, idle and connection limits, faults that can be set for the next connections, a delayed
 * accept, and Stop. They check the server's statistics and its last handler error text.
 */
#include "support/CTcpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/CCommandStatusControl.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "unit/net/NetTestUtil.h"

using namespace common;
using korvotest::ExpectThrowStartsWith;
using CClock = std::chrono::steady_clock;

namespace {

// A role that answers every length-prefixed message with the same body,
// length-prefixed, until the client closes.
void EchoRole(CTcpServerConnection& c) {
    // The loop has no exit: the handler ends only when a receive or send throws, and the tests
    // read that exception's text through GetLastHandlerError.
    for (;;) {
        // Returns the body length; a prefix over the server's message limit fails here, with the
        // "Bad message LengthPrefix" error.
        uint32_t len = c.ReceiveLengthPrefixedMsg();
        std::string body(len, '\0');
        c.Wrapper().ExtractNext(body.data(), len);
        // Extraction is closed before the reply is appended to the same wrapper.
        c.Wrapper().FinishedExtracting();
        c.Wrapper().AppendU32(len);
        c.Wrapper().Append(body.data(), len);
        c.Send();
    }
}

// With pControl null the receives cannot be aborted and wait until data arrives or the connection
// fails.
std::string Exchange(const CSocket& s, const std::string& body, CCommandStatusControl* pControl = nullptr) {
    CWSABUFWrapper w(1024);
    w.AppendU32(static_cast<uint32_t>(body.size()));
    w.Append(body.data(), static_cast<uint32_t>(body.size()));
    DoBlockingSend(s, w, pControl);
    // The reply length is known only after its 4-byte prefix arrives, so the body takes a second
    // receive.
    w.PrepareToReceive(4);
    DoBlockingReceive(s, w, pControl);
    uint32_t len = w.ExtractNextU32();
    // Extraction is closed before the wrapper is made ready to receive the body.
    w.FinishedExtracting();
    w.PrepareToReceive(len);
    DoBlockingReceive(s, w, pControl);
    std::string reply(len, '\0');
    w.ExtractNext(reply.data(), len);
    w.FinishedExtracting();
    return reply;
}

// Expects the server to have closed the connection without a reply.
void ExpectClosedByServer(const CSocket& s) {
    CWSABUFWrapper w(16);
    w.PrepareToReceive(1);
    // Any network exception passes, whether the server closed the connection or reset it.
    EXPECT_THROW(DoBlockingReceive(s, w, nullptr), CNetworkException);
}

}  // namespace

TEST(CTcpServer, ServesEachConnectionWithItsOwnHandler) {
    CTcpServer server(MakeTcpHandlerFactory(EchoRole));
    server.Start();
    // Start binds a port before returning, and the endpoint is on the loopback address.
    ASSERT_NE(server.GetPort(), 0);
    EXPECT_EQ(server.GetEndpoint().ToString(), "127.0.0.1:" + std::to_string(server.GetPort()));

    CSocket a = DoBlockingConnect(server.GetEndpoint(), nullptr);
    CCommandStatusControl control;
    CSocket b = DoBlockingConnect(server.GetEndpoint(), &control);
    // Exchanges alternate between a and b, so both handlers must serve at the same time, as
    // uActive of 2 confirms.
    EXPECT_EQ(Exchange(a, "first"), "first");
    EXPECT_EQ(Exchange(b, std::string(700, 'b'), &control), std::string(700, 'b'));
    EXPECT_EQ(Exchange(a, "again"), "again");
    EXPECT_EQ(server.GetStats().uActive, 2u);
    a.Close();
    b.Close();
    // True once both handlers have ended within 5000 ms after the clients close.
    EXPECT_TRUE(server.WaitUntilIdle(5000));
    EXPECT_EQ(server.GetStats().uAccepted, 2u);
}

TEST(CTcpServer, LimitsMessageSizeIdleTimeAndConnections) {
    CTcpServerLimits limits;
    limits.uMaxMessageSize = 64;
    limits.uIdleTimeoutMs = 100;
    limits.uMaxConnections = 1;
    CTcpServer server(MakeTcpHandlerFactory(EchoRole), limits);
    server.Start();

    // A length prefix above the limit ends the connection.
    {
        CSocket s = DoBlockingConnect(server.GetEndpoint(), nullptr);
        // A body of exactly 64 bytes is served, so the limit includes its own value.
        EXPECT_EQ(Exchange(s, std::string(64, 'm')), std::string(64, 'm'));
        CWSABUFWrapper w(16);
        // Only a prefix of 65 is sent; the server refuses it without waiting for a body.
        w.AppendU32(65);
        DoBlockingSend(s, w, nullptr);
        ExpectClosedByServer(s);
        EXPECT_TRUE(server.WaitUntilIdle(5000));
        EXPECT_EQ(server.GetLastHandlerError(), "ProtocolError - Bad message LengthPrefix");
    }
    // A silent client is dropped after the idle timeout.
    {
        CSocket s = DoBlockingConnect(server.GetEndpoint(), nullptr);
        ExpectClosedByServer(s);
        EXPECT_TRUE(server.WaitUntilIdle(5000));
        // The idle timeout ends the handler by aborting its receive, so it reports the same text
        // as an abort by the caller.
        EXPECT_EQ(server.GetLastHandlerError(), "network receive aborted by caller");
    }
    // Beyond the connection limit, a connection is closed at once.
    {
        CSocket first = DoBlockingConnect(server.GetEndpoint(), nullptr);
        EXPECT_EQ(Exchange(first, "x"), "x");  // first is being served
        // The connect succeeds even past the limit, and the server then closes the connection and
        // counts it as rejected.
        CSocket second = DoBlockingConnect(server.GetEndpoint(), nullptr);
        ExpectClosedByServer(second);
        EXPECT_EQ(server.GetStats().uRejected, 1u);
        EXPECT_EQ(Exchange(first, "y"), "y");
    }
}

TEST(CTcpServer, NamedFaults) {
    CTcpServer server(MakeTcpHandlerFactory(EchoRole));
    server.Start();

    // The count of 1 applies the fault only to the next accepted connection.
    server.SetFault(ETcpServerFault::eCloseAfterAccept, 1);
    {
        CSocket s = DoBlockingConnect(server.GetEndpoint(), nullptr);
        CWSABUFWrapper w(16);
        w.PrepareToReceive(1);
        EXPECT_THROW(DoBlockingReceive(s, w, nullptr), CPeerGracefullyClosedConnectionCommException);
    }
    server.SetFault(ETcpServerFault::eResetAfterAccept, 1);
    {
        CSocket s = DoBlockingConnect(server.GetEndpoint(), nullptr);
        CWSABUFWrapper w(16);
        w.PrepareToReceive(1);
        EXPECT_THROW(DoBlockingReceive(s, w, nullptr), CConnResetException);
    }
    server.SetFault(ETcpServerFault::eStallAfterAccept, 1);
    {
        CCommandStatusControl control;
        CSocket s = DoBlockingConnect(server.GetEndpoint(), &control);
        CWSABUFWrapper w(16);
        w.AppendU32(1);
        w.AppendU8('z');
        DoBlockingSend(s, w, &control);
        // The stalled server never replies, so this receive of prefix and byte could wait forever;
        // the other thread aborts it after 50 ms.
        w.PrepareToReceive(5);
        std::thread aborter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            control.RequestAbort();
        });
        EXPECT_THROW(DoBlockingReceive(s, w, &control), CSocketCommandAbortedByCallerException);
        aborter.join();
    }
    // The faults were used up: the next connection is served.
    CSocket s = DoBlockingConnect(server.GetEndpoint(), nullptr);
    EXPECT_EQ(Exchange(s, "served"), "served");
    // Each of the three faulted connections was counted once.
    EXPECT_EQ(server.GetStats().uFaulted, 3u);
}

TEST(CTcpServer, AcceptDelayHoldsConnectionsInTheBacklog) {
    CTcpServer server(MakeTcpHandlerFactory(EchoRole));
    server.Start();
    server.SetAcceptDelayMs(150);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the accept thread is now asleep
    auto start = CClock::now();
    // The connect completes while the accept thread is asleep, and the reply waits until it wakes.
    CSocket s = DoBlockingConnect(server.GetEndpoint(), nullptr);  // completes in the backlog
    EXPECT_EQ(Exchange(s, "late"), "late");
    // The bound is below the 150 ms delay, leaving room for timing differences.
    EXPECT_GE(CClock::now() - start, std::chrono::milliseconds(100));
}

TEST(CTcpServer, StopEndsBusyConnectionsAndJoins) {
    CTcpServer server(MakeTcpHandlerFactory(EchoRole));
    server.Start();
    server.SetFault(ETcpServerFault::eStallAfterAccept, 1);
    CSocket stalled = DoBlockingConnect(server.GetEndpoint(), nullptr);
    CSocket waiting = DoBlockingConnect(server.GetEndpoint(), nullptr);
    // The echo answered, so waiting's handler is now blocked in its next receive, which Stop has
    // to abort.
    EXPECT_EQ(Exchange(waiting, "hi"), "hi");  // its handler now waits in a receive

    server.Stop();
    // Stop returns only after every handler has ended, so nothing is active.
    EXPECT_EQ(server.GetStats().uActive, 0u);
    EXPECT_EQ(server.GetLastHandlerError(), "network receive aborted by caller");
    ExpectClosedByServer(waiting);
    ExpectClosedByServer(stalled);
    // After Stop the server no longer accepts, so a new connect fails.
    EXPECT_THROW(DoBlockingConnect(server.GetEndpoint(), nullptr), CConnectException);
    server.Stop();  // a second stop does nothing
}
