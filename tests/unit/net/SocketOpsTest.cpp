/*
 * Tests of the blocking socket operations (connect, send, fixed-size and length-prefixed receive,
 * and graceful shutdown) against live peers on loopback. Most tests run twice through
 * SocketOpsBothModes: once with no CCommandStatusControl and once with one, a mode the tests call
 * polled. Scripted peers send bytes in chosen pieces and then close, reset or hold the connection.
 * This lets the tests cover message assembly, peer close and reset, bad length prefixes, refused
 * and pending connects, the no-progress and connect timeouts, and aborts requested from another
 * thread. The last test covers CBlockingUDPSocket datagrams.
 */
#include "net/SocketOps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/CCommandStatusControl.h"
#include "net/CBlockingUDPSocket.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "platform/Socket.h"
#include "unit/net/NetTestUtil.h"
#include "unit/net/NoProgressTimeoutSupport.h"
#include "unit/net/ScriptedPeer.h"
#include "unit/net/UnreachableServer.h"

using namespace common;
using korvotest::CScriptedPeer;
using korvotest::ExpectThrowStartsWith;
using korvotest::LengthPrefixed;
using CClock = std::chrono::steady_clock;

namespace {

// Loopback with port 0. Loopback(port) reuses its address with a real port.
const CIPAddrPort cLoopback = CIPAddrPort::FromOctets(127, 0, 0, 1, 0);

CIPAddrPort Loopback(uint16_t port) { return CIPAddrPort(cLoopback.m_u32IPAddr, port); }

// A port with nothing listening on it.
uint16_t UnusedPort() {
    uint16_t port = 0;
    // Binding port 0 lets the system pick a free port, which is read back. The listener closes on
    // return, so connects to that port are then expected to be refused.
    CSocket s(platform::ListenTcp(cLoopback.m_u32IPAddr, 0, 1, &port));
    return port;
}

// Both variants of every operation: plain (no control) and polled.
class SocketOpsBothModes : public ::testing::TestWithParam<bool> {
protected:
    // A true parameter passes the fixture's control to every operation, and false passes null.
    CCommandStatusControl* Control() { return GetParam() ? &m_Control : nullptr; }
    CCommandStatusControl m_Control;
};

// Follows the same cycle as ReceiveLengthPrefixed in the wrapper tests, but with real receives.
// DoBlockingReceive runs only when the prepare returns zero, meaning the message is not yet whole
// in the buffer.
std::string ReceiveBody(const CSocket& s, CWSABUFWrapper& w, CCommandStatusControl* pControl) {
    uint32_t len = w.PrepareToReceiveLengthPrefixedMsg();
    if (len == 0) {
        DoBlockingReceive(s, w, pControl);
        len = w.GetSizeOfLengthPrefixedMsg();
    }
    std::string body(len, '\0');
    w.ExtractNext(body.data(), len);
    w.FinishedExtracting();
    return body;
}

// Reads a server-side (non-blocking) socket until the peer closes it;
// returns the number of bytes that arrived.
size_t CountUntilClosed(const CSocket& s) {
    size_t n = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        // Waits up to 100 ms so the loop does not spin on the non-blocking socket. The result is
        // ignored because Receive reports the outcome.
        platform::WaitReadable(s.Get(), 100);
        long r = platform::Receive(s.Get(), buf.data(), buf.size());
        if (r > 0) n += size_t(r);
        // Zero means the peer closed, and a negative result other than would-block means a
        // failure. Both end the count, while would-block loops again.
        if (r == 0 || (r < 0 && platform::GetLastSocketError() != platform::cuWSAEWOULDBLOCK)) return n;
    }
}

// A listener that never accepts, with its backlog full, so that further
// connects to it stay pending; false when this system completes them anyway.
bool MakeUnreachableListener(CSocket& listener, std::vector<CSocket>& fillers, uint16_t& port) {
    // A backlog of 0 and no accept let only a few connects complete.
    listener = CSocket(platform::ListenTcp(cLoopback.m_u32IPAddr, 0, 0, &port));
    if (!listener.IsValid()) return false;
    // Up to 16 connects fill the backlog, and the first one still pending after 100 ms shows that
    // further connects stay pending. The fillers are handed back so they outlive the connect under
    // test.
    for (int i = 0; i < 16; ++i) {
        fillers.push_back(StartNonBlockingConnect(Loopback(port)));
        if (platform::PollConnect(fillers.back().Get(), 100) == platform::EConnectPoll::ePending) return true;
    }
    return false;
}

// Runs op on this thread, requests the abort from another thread after
// delay, and returns how long the operation took to end after the request.
template <typename Op>
std::chrono::microseconds AbortDuring(CCommandStatusControl& control, std::chrono::milliseconds delay, const char* pszText,
                                      Op op) {
    // Holds steady-clock ticks since the clock's epoch. It is atomic because the aborter thread
    // writes it while this thread later reads it.
    std::atomic<int64_t> abortedAt{0};
    std::thread aborter([&] {
        std::this_thread::sleep_for(delay);
        abortedAt.store(CClock::now().time_since_epoch().count());
        control.RequestAbort();
    });
    CClock::time_point ended{};
    ExpectThrowStartsWith<CSocketCommandAbortedByCallerException>(
        [&] {
            try {
                op();
            } catch (...) {
                ended = CClock::now();
                throw;
            }
        },
        pszText);
    // Joining before abortedAt is read ensures the request time has been stored.
    aborter.join();
    // Subtracts the request time from the end time. A negative latency means op ended before the
    // abort, which the next check reports.
    auto latency = ended - CClock::time_point(CClock::duration(abortedAt.load()));
    EXPECT_GE(latency.count(), 0) << "the operation ended before the abort was requested";
    return std::chrono::duration_cast<std::chrono::microseconds>(latency);
}

}  // namespace

TEST_P(SocketOpsBothModes, LengthPrefixedMessagesArriveInPieces) {
    // The stream is 9+304+5 = 318 bytes, so the 300-byte body spans several pieces in the split
    // scripts.
    const std::string stream = LengthPrefixed("hello") + LengthPrefixed(std::string(300, 'q')) + LengthPrefixed("!");
    // Three scripts: one byte per send; four pieces that cut inside the first prefix and inside
    // the long body; and the whole stream in one send.
    const std::vector<std::vector<std::string>> scripts{
        CScriptedPeer::OneByteEach(stream),
        {stream.substr(0, 2), stream.substr(2, 2), stream.substr(4, 100), stream.substr(104)},
        {stream},
    };
    for (size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE("script " + std::to_string(i));
        CScriptedPeer peer(scripts[i], CScriptedPeer::eClose, 1);
        CSocket s = DoBlockingConnect(peer.Endpoint(), Control());
        CWSABUFWrapper w(512);
        EXPECT_EQ(ReceiveBody(s, w, Control()), "hello");
        EXPECT_EQ(ReceiveBody(s, w, Control()), std::string(300, 'q'));
        EXPECT_EQ(ReceiveBody(s, w, Control()), "!");
        // After the three messages the peer closes gracefully, which the shutdown drains.
        DoBlockingConnectionShutdown(s, w, Control());
    }
}

TEST_P(SocketOpsBothModes, BadLengthPrefixFromPeer) {
    // A zero length and a length of 257, which is above the 256-byte wrapper.
    const std::string prefixes[] = {std::string("\x00\x00\x00\x00", 4), std::string("\x00\x00\x01\x01", 4)};
    for (const std::string& prefix : prefixes) {
        // The prefix arrives split 1+3 over two sends. eHold keeps the connection open, so the
        // error must come from the prefix and not from a close.
        CScriptedPeer peer({prefix.substr(0, 1), prefix.substr(1), "body"}, CScriptedPeer::eHold, 1);
        CSocket s = DoBlockingConnect(peer.Endpoint(), Control());
        CWSABUFWrapper w(256);
        ExpectThrowStartsWith<CRuntimeError>([&] { ReceiveBody(s, w, Control()); }, "ProtocolError - Bad message LengthPrefix");
    }
}

TEST_P(SocketOpsBothModes, PeerCloseAndResetDuringReceive) {
    {
        CScriptedPeer peer({"ab"}, CScriptedPeer::eClose);
        CSocket s = DoBlockingConnect(peer.Endpoint(), Control());
        CWSABUFWrapper w(16);
        // Four bytes are wanted but only two are sent before the close.
        w.PrepareToReceive(4);
        ExpectThrowStartsWith<CPeerGracefullyClosedConnectionCommException>([&] { DoBlockingReceive(s, w, Control()); },
                                                                           "Connection Closed by Peer, WinSock Error ");
    }
    {
        // The reset waits a moment, so that it meets the receive and not a
        // connect still being polled on a loaded machine.
        CScriptedPeer peer({}, CScriptedPeer::eReset, 200);
        CSocket s = DoBlockingConnect(peer.Endpoint(), Control());
        CWSABUFWrapper w(16);
        w.PrepareToReceive(4);
        try {
            DoBlockingReceive(s, w, Control());
            ADD_FAILURE() << "no exception";
        } catch (const CConnResetException& e) {
            // A reset must report exactly this text and code 10054.
            EXPECT_STREQ(e.what(), "Connection Reset, WinSock Error 10054 \"Connection reset by peer\"");
            EXPECT_EQ(e.GetErrorCode(), 10054u);
        }
    }
}

TEST_P(SocketOpsBothModes, RefusedConnect) {
    const CIPAddrPort ep = Loopback(UnusedPort());
    // The polled variant's text starts without the endpoint, while the plain variant names it.
    std::string text = ExpectThrowStartsWith<CConnectException>([&] { DoBlockingConnect(ep, Control()); },
                                                                GetParam() ? "Failed to connect, " : "Failed to connect to " + ep.ToString() + ",");
    EXPECT_NE(text.find("WinSock Error 10061 \"Connection refused\""), std::string::npos) << text;
}

TEST_P(SocketOpsBothModes, ReceiveFromASilentOrStalledPeerTimesOut) {
    // Sets a 300 ms no-progress timeout for this test and restores the previous one at the end of
    // scope.
    korvotest::CScopedNoProgressTimeout timeout;
    const struct {
        const char* pszName;
        std::vector<std::string> pieces;
        bool bLengthPrefixed;
    } cases[] = {
        {"silent, known size", {}, false},
        {"stalled after 2 of 4 bytes", {"ab"}, false},
        {"silent, length-prefixed", {}, true},
        {"stalled in the length prefix", {std::string("\0\0", 2)}, true},
        {"stalled in the message body", {LengthPrefixed("hello").substr(0, 6)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedPeer peer(c.pieces, CScriptedPeer::eHold, 1);
        CSocket s = DoBlockingConnect(peer.Endpoint(), Control());
        CWSABUFWrapper w(64);
        // ASSERT that nothing is buffered, so the receive really waits on the silent or stalled
        // peer.
        if (c.bLengthPrefixed)
            ASSERT_EQ(w.PrepareToReceiveLengthPrefixedMsg(), 0u);
        else
            w.PrepareToReceive(4);
        std::string text = korvotest::ExpectTimesOut([&] { DoBlockingReceive(s, w, Control()); });
        // rfind at position 0 checks that the text starts with the receive prefix.
        EXPECT_EQ(text.rfind("Receive Failure, ", 0), 0u) << text;
    }
}

TEST_P(SocketOpsBothModes, SlowButMovingPeerDoesNotTimeOut) {
    korvotest::CScopedNoProgressTimeout timeout;
    // One byte every 100 ms, about 1 s in all, against a 300 ms timeout.
    const std::string bytes = "0123456789";
    CScriptedPeer peer(CScriptedPeer::OneByteEach(bytes), CScriptedPeer::eHold, 100);
    CSocket s = DoBlockingConnect(peer.Endpoint(), Control());
    CWSABUFWrapper w(64);
    w.PrepareToReceive(uint32_t(bytes.size()));
    const auto start = CClock::now();
    DoBlockingReceive(s, w, Control());
    // The whole receive lasts about 1 s without failing, which shows that each arriving byte
    // restarts the 300 ms timer.
    EXPECT_GT(CClock::now() - start, korvotest::cShortNoProgressTimeout);  // it did take longer than the timeout
    std::string received(bytes.size(), '\0');
    w.ExtractNext(received.data(), uint32_t(received.size()));
    EXPECT_EQ(received, bytes);
}

TEST_P(SocketOpsBothModes, SendConnectAndDrainTimeOut) {
    korvotest::CScopedNoProgressTimeout timeout;
    {
        SCOPED_TRACE("send to a peer that never reads");
        CScriptedPeer sink({}, CScriptedPeer::eHold);
        CSocket s = DoBlockingConnect(sink.Endpoint(), Control());
        CWSABUFWrapper w(0);
        // 64 MiB of data.
        const uint32_t total = 64u << 20;  // far more than the socket buffers hold
        std::memset(w.AppendGap(total), 's', total);
        std::string text = korvotest::ExpectTimesOut([&] { DoBlockingSend(s, w, Control()); });
        EXPECT_EQ(text.rfind("Send Failure, ", 0), 0u) << text;
    }
    {
        SCOPED_TRACE("drain of a peer that neither sends nor closes");
        CScriptedPeer silent({}, CScriptedPeer::eHold);
        CSocket s = DoBlockingConnect(silent.Endpoint(), Control());
        CWSABUFWrapper w(64);
        // Only the plain variant times out on a silent peer during shutdown.
        if (GetParam()) {
            DoBlockingConnectionShutdown(s, w, Control());  // polled: ends with the first empty round
        } else {
            std::string text = korvotest::ExpectTimesOut([&] { DoBlockingConnectionShutdown(s, w, Control()); });
            EXPECT_EQ(text.rfind("DoBlockingConnectionShutdown() : recv() failed, ", 0), 0u) << text;
        }
    }
    {
        SCOPED_TRACE("connect that stays pending");
        CSocket listener;
        std::vector<CSocket> fillers;
        uint16_t port = 0;
        // Without a pending connect there is nothing to time out, so the case is skipped.
        if (!MakeUnreachableListener(listener, fillers, port)) GTEST_SKIP() << "this system completes every connect to a full backlog";
        std::string text = korvotest::ExpectTimesOut([&] { DoBlockingConnect(Loopback(port), Control()); });
        EXPECT_EQ(text.rfind("Failed to connect to " + Loopback(port).ToString() + ", ", 0), 0u) << text;
    }
}

// A silent host (its SYNs dropped) costs a connect the connect timeout, with
// the no-progress timeout at its 60 s default; the connect timeout bounds
// only connects: a connected peer may stay silent for longer.
TEST_P(SocketOpsBothModes, ConnectTimeoutEndsAConnectToASilentHostAndNothingElse) {
    korvotest::CScopedConnectTimeout timeout(korvotest::cShortConnectTimeout);
    // The no-progress timeout must be at its default of 60 s, so a failure well within the bound
    // can only come from the connect timeout.
    ASSERT_EQ(GetNetworkNoProgressTimeout(), cDefaultNetworkNoProgressTimeout);
    korvotest::CUnreachableServer silent;
    std::string text = korvotest::ExpectConnectTimesOut([&] { DoBlockingConnect(silent.Endpoint(), Control()); });
    EXPECT_EQ(text.rfind("Failed to connect to " + silent.Endpoint().ToString() + ", ", 0), 0u) << text;

    // One byte, then silence for longer than the connect timeout, then the rest.
    CScriptedPeer slow({LengthPrefixed("ab").substr(0, 1), LengthPrefixed("ab").substr(1)}, CScriptedPeer::eHold,
                       int(korvotest::cShortConnectTimeout.count()) + 200);
    CSocket s = DoBlockingConnect(slow.Endpoint(), Control());
    CWSABUFWrapper w(64);
    EXPECT_EQ(ReceiveBody(s, w, Control()), "ab");
}

// Names the two instances Plain and Polled.
INSTANTIATE_TEST_SUITE_P(PlainAndPolled, SocketOpsBothModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polled" : "Plain"; });

TEST(SocketOpsAbort, RequestedBeforeTheOperationStartsNothing) {
    // The peer counts what reaches it.
    std::promise<size_t> received;
    CTcpServer counter(MakeTcpHandlerFactory([&](CTcpServerConnection& c) {
        // Counts every byte that reaches the peer until the client closes.
        received.set_value(CountUntilClosed(c.Socket()));
    }));
    counter.Start();

    CCommandStatusControl control;
    CSocket s = DoBlockingConnect(counter.GetEndpoint(), &control);
    // The abort is requested after the connect and before any further operation, so each of the
    // four calls below must refuse at once.
    control.RequestAbort();
    CWSABUFWrapper w(16);
    w.AppendU32(0x01020304);
    ExpectThrowStartsWith<CSocketCommandAbortedByCallerException>([&] { DoBlockingSend(s, w, &control); },
                                                                  "network send aborted by caller");
    w.PrepareToReceive(4);
    ExpectThrowStartsWith<CSocketCommandAbortedByCallerException>([&] { DoBlockingReceive(s, w, &control); },
                                                                  "network receive aborted by caller");
    ExpectThrowStartsWith<CSocketCommandAbortedByCallerException>([&] { DoBlockingConnectionShutdown(s, w, &control); },
                                                                  "network connection shutdown aborted by caller");
    ExpectThrowStartsWith<CSocketCommandAbortedByCallerException>([&] { DoBlockingConnect(counter.GetEndpoint(), &control); },
                                                                  "connect aborted");
    // Closing ends CountUntilClosed. A count of zero shows that the aborted send put nothing on
    // the wire.
    s.Close();
    auto f = received.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0u);
}

TEST(SocketOpsAbort, EndsABlockedReceiveAndShutdown) {
    // A silent peer: the receive waits until it is aborted.
    CScriptedPeer silent({}, CScriptedPeer::eHold);
    CCommandStatusControl control;
    CSocket s = DoBlockingConnect(silent.Endpoint(), &control);
    CWSABUFWrapper w(16);
    w.PrepareToReceive(4);
    auto receiveLatency = AbortDuring(control, std::chrono::milliseconds(30), "network receive aborted by caller",
                                      [&] { DoBlockingReceive(s, w, &control); });
    // Checked after the aborted receive has returned, so the abort leaves this flag set.
    EXPECT_TRUE(control.IsWaitingForNetwork());

    // A peer that never stops talking: the drain of a graceful shutdown keeps
    // going until it is aborted.
    CTcpServer chatter(MakeTcpHandlerFactory([](CTcpServerConnection& c) {
        // Sends 1 KiB pieces until the server stops, so the drain of a graceful shutdown never
        // reaches an end of stream.
        while (!c.IsStopping()) {
            c.Wrapper().Append(std::string(1024, 'c').data(), 1024);
            c.Send();
        }
    }));
    chatter.Start();
    CCommandStatusControl control2;
    CSocket s2 = DoBlockingConnect(chatter.GetEndpoint(), &control2);
    CWSABUFWrapper w2(16);
    // Waits up to 5 s for the first bytes, so the drain is reading real traffic when it is
    // aborted.
    ASSERT_EQ(platform::WaitReadable(s2.Get(), 5000), 1);  // the talk has begun
    auto shutdownLatency = AbortDuring(control2, std::chrono::milliseconds(30), "network connection shutdown aborted by caller",
                                       [&] { DoBlockingConnectionShutdown(s2, w2, &control2); });
    // Generous bounds: they only show that the abort, not something else, ended the wait.
    EXPECT_LT(receiveLatency.count(), 500000);
    EXPECT_LT(shutdownLatency.count(), 500000);
    // Prints the measured latencies for inspection; the checks above only bound them loosely.
    std::printf("abort latency: receive %lld us, shutdown %lld us\n", (long long)receiveLatency.count(),
                (long long)shutdownLatency.count());
}

TEST(SocketOpsAbort, EndsABlockedSendAndNothingFollows) {
    std::atomic<bool> bDrain{false};
    std::promise<size_t> received;
    CTcpServer sink(MakeTcpHandlerFactory([&](CTcpServerConnection& c) {
        while (!bDrain.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        received.set_value(CountUntilClosed(c.Socket()));
    }));
    sink.Start();

    CCommandStatusControl control;
    CSocket s = DoBlockingConnect(sink.GetEndpoint(), &control);
    CWSABUFWrapper w(0);
    const uint32_t total = 64u << 20;  // far more than the socket buffers hold
    std::memset(w.AppendGap(total), 's', total);
    auto latency = AbortDuring(control, std::chrono::milliseconds(50), "network send aborted by caller",
                               [&] { DoBlockingSend(s, w, &control); });
    // The current area's len is what is still unsent, so the difference is the number of bytes
    // that went out before the abort.
    const size_t sent = total - w.GetCurrentWSABUF().len;
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, total);
    // Everything the peer ever gets is what went out before the abort.
    s.Close();
    // The sink is released only after the close, so it counts everything that was sent and then
    // sees the end of the stream.
    bDrain.store(true);
    auto f = received.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The peer gets exactly what the wrapper reports as sent: no byte goes out after the abort.
    EXPECT_EQ(f.get(), sent);
    EXPECT_LT(latency.count(), 500000);
    std::printf("abort latency: send %lld us\n", (long long)latency.count());
}

TEST(SocketOpsAbort, EndsAPendingConnect) {
    // A listener that never accepts, with its backlog full: further connects
    // stay pending.
    uint16_t port = 0;
    CSocket listener(platform::ListenTcp(cLoopback.m_u32IPAddr, 0, 0, &port));
    ASSERT_TRUE(listener.IsValid());
    std::vector<CSocket> fillers;
    bool bPending = false;
    // Fills the backlog as MakeUnreachableListener does, stopping at the first connect that stays
    // pending.
    for (int i = 0; i < 16 && !bPending; ++i) {
        fillers.push_back(StartNonBlockingConnect(Loopback(port)));
        bPending = platform::PollConnect(fillers.back().Get(), 100) == platform::EConnectPoll::ePending;
    }
    if (!bPending) GTEST_SKIP() << "this system completes every connect to a full backlog";
    CCommandStatusControl control;
    auto latency = AbortDuring(control, std::chrono::milliseconds(30), "connect aborted",
                               [&] { DoBlockingConnect(Loopback(port), &control); });
    EXPECT_LT(latency.count(), 500000);
    std::printf("abort latency: connect %lld us\n", (long long)latency.count());
}

TEST(CBlockingUDPSocket, DatagramRoundTrip) {
    CBlockingUDPSocket a(cLoopback), b(cLoopback);
    // No datagram has been sent yet, so a short wait must find nothing to read.
    EXPECT_FALSE(b.WaitForReadable(0.01f));
    a.SendTo("ping", 4, b.GetLocalIPAddrPort());
    ASSERT_TRUE(b.WaitForReadable(2.0f));
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    CIPAddrPort from;
    // Returns 4 bytes and sets from to the sender's address.
    EXPECT_EQ(b.RecvFrom(buf, sizeof buf, &from), 4u);
    EXPECT_STREQ(buf, "ping");  // NUL written after the datagram
    EXPECT_EQ(from, a.GetLocalIPAddrPort());

    // A datagram longer than the buffer is cut to leave room for the NUL.
    a.SendTo("0123456789", 10, b.GetLocalIPAddrPort());
    ASSERT_TRUE(b.WaitForReadable(2.0f));
    // Ten bytes into an 8-byte buffer leave 7 bytes of data and one for the NUL.
    EXPECT_EQ(b.RecvFrom(buf, sizeof buf, &from), 7u);
    EXPECT_STREQ(buf, "0123456");
}
