// The WinSock backend of platform/Socket.h, SocketStartup.h and Poller.h:
// what differs from the POSIX one (WinSock's own codes, the emulated
// one-call non-blocking transfer, handles not inherited, WSAPoll's hang-up
// reporting). Loopback only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/CSocket.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "platform/SocketStartup.h"
#include "platform/win32/SocketUtil.h"

using common::CSocket;
using CClock = std::chrono::steady_clock;

namespace {

// Loopback address in network byte order, as htonl gives it. It is passed straight to ListenTcp
// and Connect and compared directly with what GetPeerAddress and ResolveHostIPv4 return, so no
// conversion is needed anywhere below.
const uint32_t cu32Loopback = htonl(INADDR_LOOPBACK);

// Each test runs between one SocketStartup and its matching SocketCleanup. Sockets made inside a
// test therefore always have WinSock started, and a failed start-up stops the test in SetUp.
class Win32Socket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(platform::SocketStartup(), 0); }
    void TearDown() override { platform::SocketCleanup(); }

    // A connected pair: client (made here) and server (accepted).
    void Connect(CSocket& client, CSocket& server) {
        // Listening on port 0 lets the system choose a free port, which ListenTcp writes into
        // port. The backlog of 4 leaves room for the one connect. The listener closes when this
        // method returns, after the accept, so only the connected pair is left.
        uint16_t port = 0;
        CSocket listener(platform::ListenTcp(cu32Loopback, 0, 4, &port));
        ASSERT_TRUE(listener) << platform::GetLastSocketError();
        client = CSocket(platform::CreateTcpSocket());
        ASSERT_TRUE(client);
        // The blocking connect completes against the listener's backlog before Accept is called,
        // so a single thread can build both ends.
        ASSERT_EQ(platform::Connect(client.Get(), cu32Loopback, port), 0) << platform::GetLastSocketError();
        server = CSocket(platform::Accept(listener.Get(), nullptr, nullptr));
        ASSERT_TRUE(server) << platform::GetLastSocketError();
    }
};

// A port with nothing listening on it.
uint16_t UnusedPort() {
    // The listener takes a system-chosen port and closes when s goes out of scope on return. The
    // returned port then has nothing listening on it, so connects to it are refused.
    uint16_t port = 0;
    CSocket s(platform::ListenTcp(cu32Loopback, 0, 1, &port));
    return port;
}

// A receive on a blocking socket waits for a byte the sender sends later.
void ExpectBlockingReceive(const CSocket& receiver, const CSocket& sender) {
    // The sender sleeps 100 ms so the Receive below is already waiting when the byte arrives. A
    // result of 1 with 'z' shows the socket waited instead of failing with would-block.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::Send(sender.Get(), "z", 1);
    });
    char byte = 0;
    EXPECT_EQ(platform::Receive(receiver.Get(), &byte, 1), 1) << platform::GetLastSocketError();
    EXPECT_EQ(byte, 'z');
    late.join();
}

bool IsInherited(const CSocket& s) {
    // If GetHandleInformation fails, the EXPECT records the failure and flags stays 0, so the
    // function reports the handle as not inherited.
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(platform::socketutil::ToSocket(s.Get())), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

TEST_F(Win32Socket, StartupIsCountedAndBalanced) {
    // A nested start-up raises the count by one, and its cleanup lowers it back. The fixture's own
    // start-up keeps WinSock usable, which the UDP socket below checks.
    const int before = platform::SocketStartupCount();
    ASSERT_EQ(platform::SocketStartup(), 0);
    EXPECT_EQ(platform::SocketStartupCount(), before + 1);
    platform::SocketCleanup();
    EXPECT_EQ(platform::SocketStartupCount(), before);
    // The fixture's own start-up still holds WinSock.
    CSocket s(platform::CreateUdpSocket());
    EXPECT_TRUE(s);
}

TEST_F(Win32Socket, ScatterGatherAcrossAConnectionAndHandlesNotInherited) {
    CSocket client, server;
    Connect(client, server);
    EXPECT_FALSE(IsInherited(client));
    EXPECT_FALSE(IsInherited(server));

    // Only the given lengths are sent, never the arrays' terminators: 7 + 1 + 6 = 14 bytes in one
    // gathering call.
    char a[] = "scatter", b[] = "-", c[] = "gather";
    const platform::CIoSlice out[] = {{a, 7}, {b, 1}, {c, 6}};
    ASSERT_EQ(platform::SendV(client.Get(), out, 3), 14);
    char first[5] = {}, second[20] = {};
    // The receive scatters the first 4 bytes into first and up to 20 more into second. With r =
    // 14, first holds "scat" and second "ter-gather". With r = 3, only first is filled and min(3,
    // 4) appends 3 bytes.
    const platform::CIoSlice in[] = {{first, 4}, {second, sizeof second}};
    std::string received;
    // TCP may hand the 14 bytes over in several pieces, so the loop keeps receiving until all have
    // arrived. Each round waits up to 5 s for readability.
    while (received.size() < 14) {
        ASSERT_EQ(platform::WaitReadable(server.Get(), 5000), 1);
        long r = platform::ReceiveV(server.Get(), in, 2);
        ASSERT_GT(r, 0) << platform::GetLastSocketError();
        received.append(first, std::min<size_t>(size_t(r), 4));
        if (r > 4) received.append(second, size_t(r) - 4);
    }
    EXPECT_EQ(received, "scatter-gather");

    // GetLocalAddress accepts nullptr for the address. The server's view of its peer must be
    // loopback at the client's own local port.
    uint32_t u32Peer = 0;
    uint16_t u16Local = 0, u16Peer = 0;
    ASSERT_TRUE(platform::GetLocalAddress(client.Get(), nullptr, &u16Local));
    ASSERT_TRUE(platform::GetPeerAddress(server.Get(), &u32Peer, &u16Peer));
    EXPECT_EQ(u32Peer, cu32Loopback);
    EXPECT_EQ(u16Peer, u16Local);
}

// WinSock has no per-call "don't wait" flag: the call switches the socket's
// mode and back, and must leave a blocking socket blocking.
TEST_F(Win32Socket, NoWaitCallsOnABlockingSocketLeaveItBlocking) {
    CSocket client, server;
    Connect(client, server);
    char byte = 0;
    const platform::CIoSlice one{&byte, 1};
    // The fourth argument asks for a one-call non-blocking receive. With nothing sent yet, it
    // fails with would-block instead of waiting.
    EXPECT_EQ(platform::ReceiveV(server.Get(), &one, 1, true), -1);
    EXPECT_EQ(platform::GetLastSocketError(), platform::cuWSAEWOULDBLOCK);

    // A send far larger than the buffers moves only part, at once.
    std::vector<char> big(64 << 20, 'x');
    const platform::CIoSlice all{big.data(), big.size()};
    const long sent = platform::SendV(client.Get(), &all, 1, true);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, long(big.size()));

    // Still blocking: this receive waits for the byte sent a little later.
    CSocket client2, server2;
    // A new pair is needed because the first server has unread 'x' bytes pending, so a receive on
    // it would return at once.
    Connect(client2, server2);
    // After a one-call non-blocking receive finds nothing, the socket must still be blocking: the
    // plain Receive inside ExpectBlockingReceive has to wait for the late byte.
    EXPECT_EQ(platform::ReceiveV(server2.Get(), &one, 1, true), -1);
    ExpectBlockingReceive(server2, client2);

    // A non-blocking socket stays non-blocking after a one-call transfer.
    ASSERT_TRUE(platform::SetNonBlocking(server2.Get(), true));
    EXPECT_EQ(platform::ReceiveV(server2.Get(), &one, 1, true), -1);
    EXPECT_EQ(platform::Receive(server2.Get(), &byte, 1), -1);
    EXPECT_EQ(platform::GetLastSocketError(), platform::cuWSAEWOULDBLOCK);
}

TEST_F(Win32Socket, RefusedConnectInEveryForm) {
    const uint16_t port = UnusedPort();
    {
        SCOPED_TRACE("blocking");
        CSocket s(platform::CreateTcpSocket());
        EXPECT_EQ(platform::Connect(s.Get(), cu32Loopback, port), -1);
        EXPECT_EQ(platform::GetLastSocketError(), platform::cuWSAECONNREFUSED);
    }
    {
        SCOPED_TRACE("non-blocking, then polled");
        // A non-blocking connect reports would-block at once. The refusal only surfaces later,
        // from PollConnect, as eFailed with the last error set to connection refused.
        CSocket s(platform::CreateTcpSocket());
        ASSERT_TRUE(platform::SetNonBlocking(s.Get(), true));
        EXPECT_EQ(platform::Connect(s.Get(), cu32Loopback, port), -1);
        EXPECT_EQ(platform::GetLastSocketError(), platform::cuWSAEWOULDBLOCK);
        EXPECT_EQ(platform::PollConnect(s.Get(), 5000), platform::EConnectPoll::eFailed);
        EXPECT_EQ(platform::GetLastSocketError(), platform::cuWSAECONNREFUSED);
    }
    {
        SCOPED_TRACE("with a time limit");
        CSocket s(platform::CreateTcpSocket());
        // Loopback refuses at once, so a 5 s limit ends with connection refused, not with a
        // timeout.
        EXPECT_EQ(platform::ConnectWithTimeout(s.Get(), cu32Loopback, port, 5000), -1);
        EXPECT_EQ(platform::GetLastSocketError(), platform::cuWSAECONNREFUSED);
    }
    EXPECT_STREQ(platform::SocketErrorText(platform::cuWSAECONNREFUSED), "Connection refused");
}

TEST_F(Win32Socket, TimeLimitsGiveTimedOutOrZero) {
    // Connects to a listener whose backlog is full stay pending.
    uint16_t port = 0;
    // The backlog is 0 and nothing ever accepts, so queued connects fill the backlog. The loop
    // makes at most 16 non-blocking connects and stops at the first whose PollConnect is still
    // pending after 100 ms.
    CSocket listener(platform::ListenTcp(cu32Loopback, 0, 0, &port));
    ASSERT_TRUE(listener);
    std::vector<CSocket> fillers;
    bool bPending = false;
    for (int i = 0; i < 16 && !bPending; ++i) {
        fillers.emplace_back(platform::CreateTcpSocket());
        ASSERT_TRUE(platform::SetNonBlocking(fillers.back().Get(), true));
        platform::Connect(fillers.back().Get(), cu32Loopback, port);
        bPending = platform::PollConnect(fillers.back().Get(), 100) == platform::EConnectPoll::ePending;
    }
    // A further connect to the full backlog must then give up after 200 ms with timed out. If no
    // connect ever stayed pending, this check is skipped and a note is printed.
    if (bPending) {
        CSocket s(platform::CreateTcpSocket());
        EXPECT_EQ(platform::ConnectWithTimeout(s.Get(), cu32Loopback, port, 200), -1);
        EXPECT_EQ(platform::GetLastSocketError(), platform::cuWSAETIMEDOUT);
    } else {
        std::printf("this system completes every connect to a full backlog: connect time limit not checked\n");
    }

    // A connect made in time leaves the socket blocking.
    uint16_t openPort = 0;
    // A connect that completes within the limit must leave the socket blocking.
    // ExpectBlockingReceive checks this by making the client's receive wait for the server's late
    // byte.
    CSocket open(platform::ListenTcp(cu32Loopback, 0, 4, &openPort));
    CSocket client(platform::CreateTcpSocket());
    ASSERT_EQ(platform::ConnectWithTimeout(client.Get(), cu32Loopback, openPort, 5000), 0) << platform::GetLastSocketError();
    CSocket server(platform::Accept(open.Get(), nullptr, nullptr));
    ExpectBlockingReceive(client, server);

    // No data is pending, so WaitReadable returns 0 only once its 150 ms have passed. The 100 ms
    // lower bound allows for coarse timers. The empty send buffer makes the socket writable
    // immediately, even with a zero timeout.
    const auto start = CClock::now();
    EXPECT_EQ(platform::WaitReadable(client.Get(), 150), 0);
    EXPECT_GE(CClock::now() - start, std::chrono::milliseconds(100));  // it did wait
    EXPECT_EQ(platform::WaitWritable(client.Get(), 0), 1);
}

TEST_F(Win32Socket, NamesAndClassicAddressForms) {
    // The table covers the classic dotted forms. A part may be hexadecimal (0x) or octal (leading
    // 0), so "08" is invalid. The last part fills all remaining bytes: "1.2.65535" becomes 1, 2,
    // then 0xFFFF, giving 0x0102FFFF, and "2130706433" is 0x7F000001. Text after a space is
    // accepted, but "4x" is rejected.
    const struct {
        const char* pszText;
        bool bValid;
        uint32_t u32HostOrder;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001},      {"127.1", true, 0x7F000001},      {"0x7f.0.0.1", true, 0x7F000001},
        {"0177.0.0.1", true, 0x7F000001},     {"2130706433", true, 0x7F000001}, {"1.2.65535", true, 0x0102FFFF},
        {"255.255.255.255", true, 0xFFFFFFFF}, {"127.0.0.1 x", true, 0x7F000001}, {"256.0.0.1", false, 0},
        {"1.2.3.4.5", false, 0},               {"1..2", false, 0},                {"08.1.1.1", false, 0},
        {"", false, 0},                        {"host", false, 0},                {"1.2.3.4x", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszText);
        uint32_t u32 = 0;
        // The parsed value is in network order, so it goes through ntohl before being compared
        // with the host-order expectation. The output is only checked when parsing succeeds.
        EXPECT_EQ(platform::ParseIPv4Text(c.pszText, &u32), c.bValid);
        if (c.bValid) {
            EXPECT_EQ(ntohl(u32), c.u32HostOrder);
        }
    }
    uint32_t u32 = 0;
    ASSERT_TRUE(platform::ResolveHostIPv4("localhost", &u32)) << platform::GetLastSocketError();
    EXPECT_EQ(u32, cu32Loopback);
    // GetHostName must fill the 256-byte buffer with a terminated, non-empty name.
    char name[256];
    EXPECT_TRUE(platform::GetHostName(name, sizeof name));
    EXPECT_GT(std::strlen(name), 0u);
}

TEST_F(Win32Socket, PollerReportsReadableWakesAndPeerClosed) {
    platform::CPoller poller;
    ASSERT_TRUE(poller.IsValid());
    CSocket client, server;
    Connect(client, server);
    ASSERT_TRUE(poller.Add(server.Get(), platform::cuPollRead, 7));
    // Adding a socket that is already registered fails. The zero-timeout wait returns at once with
    // no events, since nothing has been sent yet.
    EXPECT_FALSE(poller.Add(server.Get(), platform::cuPollRead, 7));
    platform::CPollEvent events[4];
    EXPECT_EQ(poller.Wait(events, 4, 0), 0);

    // Woken from another thread while waiting without limit.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        poller.Wake();
    });
    EXPECT_EQ(poller.Wait(events, 4, -1), 0);
    waker.join();
    EXPECT_EQ(poller.Wait(events, 4, 0), 0);  // the wake-up was used up

    // The two bytes make the socket readable, reported with the token 7 given at Add. Because
    // reporting is level-triggered, the zero wait after it reports the socket again.
    ASSERT_EQ(platform::Send(client.Get(), "hi", 2), 2);
    ASSERT_EQ(poller.Wait(events, 4, 5000), 1);
    EXPECT_EQ(events[0].u64Token, 7u);
    EXPECT_EQ(events[0].uEvents, platform::cuPollRead);
    // Level-triggered: still readable until read.
    ASSERT_EQ(poller.Wait(events, 4, 0), 1);
    char buffer[4];
    EXPECT_EQ(platform::Receive(server.Get(), buffer, sizeof buffer), 2);

    // Modify replaces both the interest set and the token. The peer is still sending, so only
    // writable is reported under the new token 8, and peer-closed is not.
    ASSERT_TRUE(poller.Modify(server.Get(), platform::cuPollPeerClosed | platform::cuPollWrite, 8));
    ASSERT_EQ(poller.Wait(events, 4, 5000), 1);
    EXPECT_EQ(events[0].u64Token, 8u);
    EXPECT_EQ(events[0].uEvents, platform::cuPollWrite);

    // The peer stops sending: peer-closed, and readable (a receive gives 0).
    ASSERT_TRUE(platform::Shutdown(client.Get(), platform::eShutdownSend));
    ASSERT_TRUE(poller.Modify(server.Get(), platform::cuPollPeerClosed | platform::cuPollRead, 9));
    ASSERT_EQ(poller.Wait(events, 4, 5000), 1);
    EXPECT_EQ(events[0].uEvents, platform::cuPollPeerClosed | platform::cuPollRead);
    EXPECT_EQ(platform::Receive(server.Get(), buffer, sizeof buffer), 0);

    // Without interest the hung-up socket is quiet, and the wait really waits.
    ASSERT_TRUE(poller.Modify(server.Get(), 0, 9));
    const auto start = CClock::now();
    EXPECT_EQ(poller.Wait(events, 4, 150), 0);
    EXPECT_GE(CClock::now() - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(poller.Remove(server.Get()));
    EXPECT_FALSE(poller.Remove(server.Get()));
}

TEST_F(Win32Socket, ResetIsFailedInThePollerEvenWithoutInterestAndInAReceive) {
    platform::CPoller poller;
    CSocket client, server;
    Connect(client, server);
    ASSERT_TRUE(poller.Add(server.Get(), 0, 1));
    // With an abortive linger, Close sends a reset instead of an orderly end. The poller reports
    // it as cuPollFailed even though interest 0 was registered, and keeps reporting it on every
    // wait until the socket is removed.
    ASSERT_TRUE(platform::SetLingerAbort(client.Get()));
    client.Close();
    platform::CPollEvent events[2];
    ASSERT_EQ(poller.Wait(events, 2, 5000), 1);
    EXPECT_EQ(events[0].u64Token, 1u);
    EXPECT_TRUE(events[0].uEvents & platform::cuPollFailed);
    ASSERT_EQ(poller.Wait(events, 2, 0), 1);  // until removed
    EXPECT_TRUE(poller.Remove(server.Get()));
    EXPECT_EQ(poller.Wait(events, 2, 0), 0);
    // A receive reports the reset, not an end of stream.
    char byte;
    // After the reset, a receive fails with connection reset instead of returning 0 for end of
    // stream.
    EXPECT_EQ(platform::Receive(server.Get(), &byte, 1), -1);
    EXPECT_EQ(platform::GetLastSocketError(), platform::cuWSAECONNRESET);
}

TEST_F(Win32Socket, PollerSharesOutAFullBatchFairly) {
    platform::CPoller poller;
    CSocket clients[3], servers[3];
    for (int i = 0; i < 3; ++i) {
        Connect(clients[i], servers[i]);
        ASSERT_TRUE(poller.Add(servers[i].Get(), platform::cuPollWrite, uint64_t(i)));
    }
    // Three always-writable sockets, two reported per wait: every one is
    // reported within two waits.
    platform::CPollEvent events[2];
    bool seen[3] = {};
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(poller.Wait(events, 2, 1000), 2);
        for (const auto& e : events) seen[e.u64Token] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
    // RaiseOpenFileLimit must report a limit above 1000.
    EXPECT_GT(platform::RaiseOpenFileLimit(), 1000u);
}

}  // namespace
