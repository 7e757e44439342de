// korvo-netd under abuse: slow, idle and non-reading clients, pipelined and
// fragmented requests, the stall faults, deadlines and connection caps.
// Figures (resident memory, CPU time) are printed, with generous ceilings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ByteIO.h"
#include "integration/RawClient.h"
#include "integration/RunUpdateSupport.h"
#include "net/CIPAddrPort.h"
#include "net/CNetworkException.h"
#include "net/SocketOps.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "platform/SocketStartup.h"

namespace runupdatetest {
namespace {

// A public content server file request (command 0).
CBytes FileRequest(const std::string& name, uint32_t uParameter = 0) {
    // Writes the fields big-endian in this order: two zero words, a zero 16-bit field, the name's
    // length as 16 bits, the name's bytes and the parameter. That is 16 + name.size() bytes before
    // Framed wraps them, so "big.bin" gives 23.
    common::CByteWriter w;
    w.BE32(0);
    w.BE32(0);
    w.BE16(0);
    w.BE16(static_cast<uint16_t>(name.size()));
    w.Append(name);
    w.BE32(uParameter);
    return Framed(w.Bytes());
}

// Handshakes are four raw bytes sent ahead of the first framed request. Directory and csds share
// one value, config and public content the other. Each is answered by one byte, except config,
// whose answer is five bytes (see the session table).
const CBytes cDirectoryHandshake = {0, 0, 0, 2};
const CBytes cConfigHandshake = {0, 0, 0, 3};
const CBytes cCsdsHandshake = {0, 0, 0, 2};
const CBytes cPcsHandshake = {0, 0, 0, 3};
const CBytes cDirectoryAskConfig = Framed({3});  // the config servers
const CBytes cConfigAskRecord = Framed({1});     // the client configuration record
const CBytes cCsdsAskCellServers = Framed({3});  // servers for cell selection
// The server replies to the cell request with four bytes, and closes the connection after cPcsEnd
// (reply size 0 in the session table).
const CBytes cPcsAskCell = Framed({0, 0, 0, 2});
const CBytes cPcsEnd = Framed({0, 0, 0, 3});

// User plus system CPU time of a process, in clock ticks (fields 14 and 15
// of /proc/<pid>/stat, counted after the parenthesised command name).
long CpuTicks(int pid) {
    // The command name in field 2 sits in parentheses and may itself hold spaces or ')', so
    // parsing starts after the last ')'; skipping ") " makes the first token field 3, which is why
    // the loop counts from 3. If the stream runs out before field 15, the missing times stay 0.
    std::string stat = korvotest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Each test opens over a thousand sockets, so the socket library is started and the descriptor
// limit raised before any connection, and the library is cleaned up afterwards.
class NetdAbuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SocketStartup();
        platform::RaiseOpenFileLimit();  // this process holds a thousand sockets
    }
    void TearDown() override { platform::SocketCleanup(); }
};

TEST_F(NetdAbuseTest, SlowAndIdleClientsDoNotLockOutARealClient) {
    CNetwork network;
    network.Publish(7, Quote(network.MakeTree("v7", {{"KorvoAPIUpdater.dll", "library version 7"}})));
    network.Start();
    const uint16_t ports[] = {network.Port("directory"), network.Port("config"), network.Port("csds"),
                              network.Port("public-content-1")};

    std::vector<std::unique_ptr<CRawClient>> idle;
    // i % 4 spreads the 1000 connections evenly over the four roles, 250 each.
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<CRawClient>(ports[i % 4]));
    // The 300 ms settle lets the server finish accepting before the CPU baseline is taken, so
    // accepting is not counted as idle cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = CpuTicks(network.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long used = CpuTicks(network.Pid()) - before;
    std::printf("korvo-netd CPU time over 2 s with 1000 idle connections: %ld ticks of 1/100 s\n", used);
    // 100 ticks of 1/100 s is one second of CPU over two seconds of wall time, so the server must
    // stay under half a core.
    EXPECT_LT(used, 100);  // a server that polls its sockets spends most of a core here

    // 64 slow clients trickle their handshakes, a byte a second each, and
    // start over whenever the server drops them.
    std::atomic<bool> bStop{false};
    std::thread trickler([&] {
        std::vector<std::unique_ptr<CRawClient>> slow(64);
        std::vector<size_t> sent(64, 0);
        while (!bStop.load()) {
            for (size_t i = 0; i < slow.size(); ++i) {
                try {
                    // A slot is reconnected when it never connected, when a send threw, or once
                    // all four handshake bytes were sent. The server either drops a slot or
                    // answers it, and both end with a fresh slow client.
                    if (!slow[i] || sent[i] == 4) {
                        slow[i] = std::make_unique<CRawClient>(ports[i % 2]);
                        sent[i] = 0;
                    }
                    // Both the directory and config ports get the directory handshake bytes. i % 2
                    // picks between the first two ports.
                    slow[i]->Send({cDirectoryHandshake[sent[i]++]});
                } catch (const std::exception&) {
                    slow[i].reset();
                }
            }
            // Sleeps in 100 ms steps, so the one-byte-a-second pace holds while stopping still
            // takes at most 100 ms.
            for (int i = 0; i < 10 && !bStop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Gives the trickler time to open its first round of connections before the measured run
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    CClient client(network);
    std::string out;
    auto start = CClock::now();
    int rc = client.Run("self-update", &out);
    double seconds = std::chrono::duration<double>(CClock::now() - start).count();
    // The trickler is stopped only after the run, so slow clients load the server for the whole
    // measured time.
    bStop.store(true);
    trickler.join();
    std::printf("korvo self-update beside 1000 idle and 64 slow clients: %.2f s\n", seconds);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(client.InstalledVersion(), "7");
    EXPECT_LT(seconds, 20.0);
}

TEST_F(NetdAbuseTest, ClientsThatDoNotReadAFileLeaveMemoryBounded) {
    CNetwork network;
    {
        // 20 MiB of varied bytes. The block scope frees this copy once it is written.
        std::string big(20 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 3);
        korvotest::RunCommand("mkdir -p " + Quote(network.Root() + "/content"));
        korvotest::WriteFile(network.Root() + "/content/big.bin", big);
    }
    network.Start();
    const uint16_t u16Pcs = network.Port("public-content-1");
    long before = StatusKiB(network.Pid(), "VmRSS");

    std::vector<std::unique_ptr<CRawClient>> hoarders;
    for (int i = 0; i < 64; ++i) {
        hoarders.push_back(std::make_unique<CRawClient>(u16Pcs));
        // Each hoarder sends its handshake and a file request, then never reads, so the server's
        // send path can only block or buffer.
        hoarders.back()->Send(cPcsHandshake + FileRequest("big.bin"));
    }
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak = std::max(peak, StatusKiB(network.Pid(), "VmRSS"));
    }
    std::printf("korvo-netd resident memory: %ld KiB idle, at most %ld KiB with 64 clients not reading a 20 MB file\n",
                before, peak);
    // 128 * 1024 KiB is 128 MiB. Buffering each file in full would need 64 × 20 MiB = 1280 MiB, so
    // the ceiling shows the server holds far less than one copy per client.
    EXPECT_LT(peak, 128 * 1024);

    // Still serving, and the hoarders got the start of their file.
    CRawClient client(u16Pcs);
    client.Send(cPcsHandshake + cPcsAskCell);
    // Five bytes: the handshake answer 1 followed by the four-byte cell reply.
    EXPECT_EQ(client.Read(5), (CBytes{1, 0, 0, 0, 1}));
    CBytes start = hoarders.front()->Read(9);
    // The hoarder's nine bytes are its handshake answer and the 8-byte header that precedes file
    // data, the same 8 counted as 8 + size in the session table.
    EXPECT_EQ(start, (CBytes{1, 1, 64, 0, 0, 1, 64, 0, 0}));
}

// Every role, its requests, and the bytes each reply has (0: the server
// closes after it).
struct CSession {
    const char* role;
    std::vector<std::pair<CBytes, size_t>> steps;
};

TEST_F(NetdAbuseTest, RequestsAreAnsweredInOrderHoweverTheBytesArrive) {
    CNetwork network;
    korvotest::RunCommand("mkdir -p " + Quote(network.Root() + "/content"));
    std::string small(3000, 's'), large(300000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
    korvotest::WriteFile(network.Root() + "/content/small.bin", small);
    korvotest::WriteFile(network.Root() + "/content/large.bin", large);
    network.Start();

    const CSession sessions[] = {
        {"directory", {{cDirectoryHandshake, 1}, {cDirectoryAskConfig, 0}}},
        {"config", {{cConfigHandshake, 5}, {cConfigAskRecord, 0}}},
        {"csds", {{cCsdsHandshake, 1}, {cCsdsAskCellServers, 0}}},
        {"public-content-1",
         {{cPcsHandshake, 1},
          {cPcsAskCell, 4},
          {FileRequest("large.bin", 1), 8 + large.size()},
          {FileRequest("small.bin", 2), 8 + small.size()},
          {cPcsAskCell, 4},
          {FileRequest("large.bin", 3), 8 + large.size()},
          {cPcsEnd, 0}}},
    };
    for (const CSession& session : sessions) {
        SCOPED_TRACE(session.role);
        const uint16_t u16Port = network.Port(session.role);
        CBytes all;
        // `all` is every request of the session back to back, for the pipelined and trickled runs
        // below.
        for (const auto& step : session.steps) all = all + step.first;

        // One request at a time, each answer read before the next request.
        CBytes expected;
        {
            CRawClient client(u16Port);
            for (const auto& [request, uReply] : session.steps) {
                client.Send(request);
                // A step of size 0 reads until the server closes. The close itself is checked just
                // after the loop.
                CBytes reply = uReply ? client.Read(uReply) : client.ReadUntilClosed();
                EXPECT_TRUE(uReply == 0 || reply.size() == uReply);
                expected = expected + reply;
            }
            EXPECT_TRUE(client.ClosedByServer());
        }
        // The recorded stream must go beyond the handshake answer. Otherwise the two comparisons
        // below would only prove that the handshake is echoed.
        ASSERT_GT(expected.size(), session.steps.front().second);

        CRawClient together(u16Port);
        together.Send(all);
        // The same bytes must come back in the same order whether the requests arrive in one write
        // or one byte at a time.
        EXPECT_EQ(together.ReadUntilClosed(), expected) << "every request in one write";

        CRawClient trickled(u16Port);
        trickled.SendByteByByte(all);
        EXPECT_EQ(trickled.ReadUntilClosed(), expected) << "one byte at a time";
    }
}

// A stall fault, the role it hits, what the client sends, and for the
// "-stall-reply" faults the size of the handshake answer and of the reply's
// length header (0: "-stall", nothing at all comes back).
struct CStallCase {
    const char* fault;
    const char* role;
    CBytes request;
    size_t uHandshakeReply;
    size_t uHeader;
};

TEST_F(NetdAbuseTest, StallFaultsHoldTheConnectionOpen) {
    // The second public server gets its fault from the configuration rather than from a --fault
    // flag. The two runs swap stall and stall-reply across the roles, so every role meets both.
    const std::string cPublicServers = "PublicContentServer.1 CellId=1\nPublicContentServer.2 CellId=1 Fault=";
    struct {
        std::string faults, extraConfig;
        std::vector<CStallCase> cases;
    } runs[] = {
        {"--fault directory-stall --fault config-stall-reply --fault csds-stall --fault pcs-stall-reply",
         cPublicServers + "stall\n",
         {
             {"directory-stall", "directory", cDirectoryHandshake + cDirectoryAskConfig, 0, 0},
             {"config-stall-reply", "config", cConfigHandshake + cConfigAskRecord, 5, 4},
             {"csds-stall", "csds", cCsdsHandshake + cCsdsAskCellServers, 0, 0},
             {"pcs-stall-reply", "public-content-1", cPcsHandshake + FileRequest("file.bin"), 1, 8},
             {"Fault=stall", "public-content-2", cPcsHandshake + FileRequest("file.bin"), 0, 0},
         }},
        {"--fault directory-stall-reply --fault config-stall --fault csds-stall-reply --fault pcs-stall",
         cPublicServers + "stall-reply\n",
         {
             {"directory-stall-reply", "directory", cDirectoryHandshake + cDirectoryAskConfig, 1, 4},
             {"config-stall", "config", cConfigHandshake + cConfigAskRecord, 0, 0},
             {"csds-stall-reply", "csds", cCsdsHandshake + cCsdsAskCellServers, 1, 4},
             {"pcs-stall", "public-content-1", cPcsHandshake + FileRequest("file.bin"), 0, 0},
             {"Fault=stall-reply", "public-content-2", cPcsHandshake + FileRequest("file.bin"), 1, 8},
         }},
    };
    for (const auto& run : runs) {
        CNetwork network(run.extraConfig);
        korvotest::RunCommand("mkdir -p " + Quote(network.Root() + "/content"));
        korvotest::WriteFile(network.Root() + "/content/file.bin", std::string(3001, 'f'));
        network.Start(run.faults);
        for (const CStallCase& c : run.cases) {
            SCOPED_TRACE(c.fault);
            CRawClient client(network.Port(c.role));
            client.Send(c.request);
            if (c.uHeader != 0) {
                CBytes handshake = client.Read(c.uHandshakeReply);
                ASSERT_EQ(handshake.size(), c.uHandshakeReply);
                EXPECT_EQ(handshake[0], 1);
                // The reply's first word is the length of what follows the header.
                CBytes head = client.Read(4);
                ASSERT_EQ(head.size(), 4u);
                // For the 3001-byte file.bin the length word is 3001, so uFull = 8 + 3001 = 3009.
                // uFull / 2 is 1504, and with the 4 header bytes already read, 1500 more are read.
                // Only half the reply arrives before the stall.
                size_t uFull = c.uHeader + common::LoadBE32(head.data());
                EXPECT_EQ(client.Read(uFull / 2 - 4).size(), uFull / 2 - 4);
            }
            // With nothing more for 500 ms and the socket still open, the server is holding the
            // connection rather than closing it.
            EXPECT_TRUE(client.SilentAndOpen(500));
        }
    }
}

TEST_F(NetdAbuseTest, DeadlinesAndCapsCloseTheLeastActiveConnections) {
    // The cap of 8 per address means the eight idle connections below fill it. The 800 ms deadline
    // and 2500 ms idle timeout are checked further down.
    CNetwork network("RequestDeadlineMs=800\nIdleTimeoutMs=2500\nMaxConnectionsPerAddress=8\n");
    network.Start();
    const uint16_t u16Directory = network.Port("directory");

    // At the cap the oldest idle connection makes room; the new one is served.
    std::vector<std::unique_ptr<CRawClient>> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<CRawClient>(u16Directory));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        CRawClient client(u16Directory);
        client.Send(cDirectoryHandshake + cDirectoryAskConfig);
        // The ninth connection is served: one handshake byte plus a 12-byte reply, after which the
        // server closes.
        EXPECT_EQ(client.ReadUntilClosed().size(), 1u + 12u);
    }
    // The oldest idle connection is the one evicted, while the newest stays open. Clearing them
    // keeps the cap out of the checks that follow.
    EXPECT_TRUE(idle.front()->ReadUntilClosed(2000).empty());
    EXPECT_TRUE(idle.front()->ClosedByServer());
    EXPECT_TRUE(idle.back()->SilentAndOpen(0));
    idle.clear();

    // A request that does not arrive whole within the deadline.
    CRawClient slow(u16Directory);
    // Only half of the four-byte handshake is sent, so no request ever completes.
    slow.Send({0, 0});
    auto start = CClock::now();
    EXPECT_TRUE(slow.ReadUntilClosed(5000).empty());
    EXPECT_TRUE(slow.ClosedByServer());
    double waited = std::chrono::duration<double>(CClock::now() - start).count();
    // The close must come later than 0.5 s, which keeps it apart from an immediate reject. The
    // deadline is 800 ms.
    EXPECT_GT(waited, 0.5);

    // A connection that waits for a next request longer than the idle timeout.
    CRawClient quiet(network.Port("public-content-1"));
    quiet.Send(cPcsHandshake);
    EXPECT_EQ(quiet.Read(1), CBytes{1});
    // Staying silent and open for 1.5 s is within the 2500 ms idle timeout. The close that follows
    // must arrive by 5 s.
    EXPECT_TRUE(quiet.SilentAndOpen(1500));
    EXPECT_TRUE(quiet.ReadUntilClosed(5000).empty());
    EXPECT_TRUE(quiet.ClosedByServer());

    std::string log = network.Log();
    // Each of the three closes above must be logged once under its own reason. A second eviction
    // would mean the cap removed more than needed.
    EXPECT_EQ(CountOf(log, " rejected: evicted"), 1) << log;
    EXPECT_EQ(CountOf(log, " rejected: request deadline"), 1) << log;
    EXPECT_EQ(CountOf(log, " rejected: idle timeout"), 1) << log;
}

}  // namespace
}  // namespace runupdatetest
