// The session against scripted content servers: the exact request bytes,
// data delivered byte for byte, and moving on to the next server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "SessionTestSupport.h"
#include "session/CBlockingSession.h"
#include "session/ContentServerExceptions.h"
#include "support/TestSupport.h"
#include "unit/net/NoProgressTimeoutSupport.h"
#include "unit/net/UnreachableServer.h"

using Varn::CSClient::CBlockingSession;
using Varn::CSClient::CRecvBuf;
using Varn::CSClient::RecvBufVector;
using namespace sessiontest;

namespace {

constexpr uint32_t cuApp = 10;
constexpr uint32_t cuVersion = 3;
constexpr uint32_t cuCell = 0x01020304;

std::string BlockAsString(const common::CMallocedBlock& b) {
    return std::string(reinterpret_cast<const char*>(b.Get()), b.Size());
}

std::string OpenStorage(uint8_t uCommand, uint32_t uLength, const std::string& ticketPart, const std::string& textPart) {
    return BE32(uLength) + U8(uCommand) + BE32(0) + BE32(0) + BE32(cuApp) + BE32(cuVersion) + ticketPart + textPart;
}

class SessionTest : public CSessionTest {};

// What a client that stops reading in time has taken off a streaming server,
// with everything the two sockets' buffers can hold, stays well below this.
constexpr uint64_t cu64ReadBound = uint64_t(64) << 20;

// A server gone silent at the end (everything asked for has arrived) does
// not hold the logout for the no-progress timeout: it is left after a few
// seconds, the session logged out and closed.
TEST_F(SessionTest, LogoutDoesNotWaitLongOnAServerThatNeverAnswersIt) {
    korvotest::CScopedNoProgressTimeout timeout(std::chrono::seconds(60));
    CScriptedContentServer server;
    server.m_bAnswerLogout = false;
    UseContentServers({server.Endpoint()});
    Login();
    CBlockingSession session;
    session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    session.Logout();
    // Generous against the 3 s wait: it only shows that the 60 s timeout did not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(session.IsLoggedIn());
    EXPECT_EQ(server.Requests().back().substr(4, 1), U8(3)) << "the logout was sent";
}

TEST_F(SessionTest, HandshakeLoginOpenStorageAndLogoutAreSentExactly) {
    const std::string text300 = Bytes(300, 1);
    struct Case {
        const char* name;
        uint16_t u16TicketVersion;
        const char* pszText;
    } cases[] = {
        {"version 1, no text", 1, nullptr},
        {"version 1, text", 1, "hello"},
        {"version 1, 300-byte text sends 255", 1, text300.c_str()},
        {"version 2, no text", 2, nullptr},
        {"version 2, text", 2, "hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedContentServer server;
        UseContentServers({server.Endpoint()});
        auto pCache = Login(c.u16TicketVersion);
        const std::vector<uint8_t>& ticket = pCache->GetAuthenticationTicket();

        CBlockingSession session;
        uint32_t uFingerprint = 0;
        std::string serverText;
        session.Connect("user", cuCell, cuApp, cuVersion, &uFingerprint, &serverText, c.pszText);
        EXPECT_EQ(uFingerprint, server.m_uFingerprint);
        EXPECT_EQ(serverText, "scripted");
        session.Logout();
        EXPECT_FALSE(session.IsLoggedIn());

        std::string textPart;
        if (c.pszText != nullptr) {
            const std::string sent = std::string(c.pszText).substr(0, 255);
            textPart = U8(uint8_t(sent.size())) + sent;
        }
        std::string expectedOpen;
        if (c.u16TicketVersion == 1) {
            expectedOpen = OpenStorage(9, uint32_t(17 + textPart.size()), "", textPart);
        } else {
            const std::string ticketPart = BE16(uint16_t(ticket.size())) +
                                           std::string(ticket.begin(), ticket.end()) + std::string(8, '\0');
            expectedOpen = OpenStorage(10, uint32_t(27 + ticket.size() + textPart.size()), ticketPart, textPart);
        }
        const std::vector<std::string> expected = {
            BE32(7),
            BE32(5) + U8(0) + BE32(cuCell),
            expectedOpen,
            BE32(9) + U8(3) + BE32(server.m_hServerSession) + BE32(0),
            BE32(1) + U8(1),
        };
        EXPECT_EQ(server.Requests(), expected);
        Varn::UnregisterTicketCache("user");
    }
}

TEST_F(SessionTest, ReadCommandsSendTheirRequestsAndDeliverTheBytes) {
    const std::string manifest = Bytes(100000, 2);
    const std::string checksums = Bytes(5000, 3);
    const std::string purge = Bytes(12, 4);
    const std::string file = Bytes(50000, 5);
    const uint32_t h = 0x51515151;
    CScriptedContentServer server([&](uint8_t uCommand, const std::string& body, bool*) -> std::string {
        switch (uCommand) {
        case 4: return BulkReply(h, manifest, 7000);
        case 6: return BulkReply(h, checksums);
        case 5:  // older version 5 has a list of 3 ids, others none
            if (body.substr(9) == BE32(5)) return BE32(h) + BE32(0) + U8(2) + BE32(3) + Chunks(h, purge, 5);
            return BE32(h) + BE32(0) + U8(1) + BE32(0);
        case 7:
            return FileBlocksReply(h, 1, {Zlib(file.substr(0, 32768)), Zlib(file.substr(32768))});
        }
        return {};
    });
    UseContentServers({server.Endpoint()});
    Login();
    CBlockingSession session;
    session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr);

    common::CMallocedBlock block;
    session.ReadManifest(block);
    EXPECT_EQ(BlockAsString(block), manifest);
    session.ReadChecksums(block);
    EXPECT_EQ(BlockAsString(block), checksums);
    session.ReadPurgeList(5, block);
    EXPECT_EQ(BlockAsString(block), purge);
    session.ReadPurgeList(6, block);  // no list: the block stays as it was
    EXPECT_EQ(BlockAsString(block), purge);

    // 40000 bytes of buffers in three pieces: 2 blocks are asked for.
    std::vector<uint8_t> a(10000), b(25000), c(5000);
    RecvBufVector buffers = {{a.data(), 10000}, {b.data(), 25000}, {c.data(), 5000}};
    uint32_t uDelivered = 0;
    uint32_t uCompressed = 0;
    session.ReadFileBlocks(77, 12, buffers, uDelivered, &uCompressed);
    EXPECT_EQ(uDelivered, 40000u);
    EXPECT_EQ(uCompressed, Zlib(file.substr(0, 32768)).size() + Zlib(file.substr(32768)).size());
    std::string got(a.begin(), a.end());
    got.append(b.begin(), b.end()).append(c.begin(), c.end());
    EXPECT_EQ(got, file.substr(0, 40000));
    session.Logout();

    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests[3], BE32(9) + U8(4) + BE32(h) + BE32(0));
    EXPECT_EQ(requests[4], BE32(9) + U8(6) + BE32(h) + BE32(1));
    EXPECT_EQ(requests[5], BE32(13) + U8(5) + BE32(h) + BE32(2) + BE32(5));
    EXPECT_EQ(requests[6], BE32(13) + U8(5) + BE32(h) + BE32(3) + BE32(6));
    EXPECT_EQ(requests[7], BE32(22) + U8(7) + BE32(h) + BE32(4) + BE32(77) + BE32(12) + BE32(2) + U8(0));
    EXPECT_EQ(requests[8], BE32(9) + U8(3) + BE32(h) + BE32(5));
}

// First server refuses the version, the second breaks off in the middle of
// a file-blocks reply, the third serves: the bytes arrive whole and exactly
// the two bad servers are gone from the cache.
TEST_F(SessionTest, MovesOnToTheNextServerAndDropsExactlyTheBadOnes) {
    const std::string file = Bytes(40000, 6);
    const uint32_t h = 0x51515151;
    const std::string reply = FileBlocksReply(h, 1, {Zlib(file.substr(0, 32768)), Zlib(file.substr(32768))});
    CScriptedContentServer refusing;
    refusing.m_uVersionAnswer = 0;
    CScriptedContentServer cutting([&](uint8_t, const std::string&, bool* pbCut) {
        *pbCut = true;
        return reply.substr(0, reply.size() / 2);
    });
    CScriptedContentServer serving([&](uint8_t, const std::string&, bool*) { return reply; });
    UseContentServers({refusing.Endpoint(), cutting.Endpoint(), serving.Endpoint()});
    auto pCache = Login();

    CBlockingSession session;
    session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr);
    std::vector<uint8_t> buffer(40000);
    RecvBufVector buffers = {{buffer.data(), 40000}};
    uint32_t uDelivered = 0;
    session.ReadFileBlocks(1, 0, buffers, uDelivered, nullptr);
    EXPECT_EQ(uDelivered, 40000u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), file);

    EXPECT_EQ(refusing.Connections(), 1);
    EXPECT_EQ(cutting.Connections(), 1);
    EXPECT_EQ(serving.Connections(), 1);
    const std::vector<Varn::CClientContentTicket> left = pCache->GetContentTickets(cuApp);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].NamesServer(serving.Endpoint()));
    // The repeated request carries the next message id.
    EXPECT_EQ(serving.Requests()[3].substr(9, 4), BE32(1));
}

// A check of the delivered bytes that fails with a network failure drops the
// server like a broken connection; any other failure reaches the caller.
TEST_F(SessionTest, ADeliveryCheckMovesOnOnlyForNetworkFailures) {
    const std::string file = Bytes(1000, 8);
    const uint32_t h = 0x51515151;
    auto reply = [&](uint8_t, const std::string&, bool*) { return FileBlocksReply(h, 0, {file}); };
    CScriptedContentServer first(reply), second(reply);
    UseContentServers({first.Endpoint(), second.Endpoint()});
    auto pCache = Login();
    CBlockingSession session;
    session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr);
    std::vector<uint8_t> buffer(1000);
    const RecvBufVector buffers = {{buffer.data(), 1000}};
    uint32_t uDelivered = 0;
    int iChecks = 0;
    session.ReadFileBlocks(1, 0, buffers, uDelivered, nullptr, [&](uint32_t uGot) {
        EXPECT_EQ(uGot, 1000u);
        if (++iChecks == 1) throw Varn::CSClient::CServerProtocolException("bytes rejected");
    });
    EXPECT_EQ(iChecks, 2);
    EXPECT_EQ(first.Connections(), 1);
    EXPECT_EQ(second.Connections(), 1);
    ASSERT_EQ(pCache->GetContentTickets(cuApp).size(), 1u);
    EXPECT_TRUE(pCache->GetContentTickets(cuApp)[0].NamesServer(second.Endpoint()));

    EXPECT_EQ(korvotest::MessageOf([&] {
                  session.ReadFileBlocks(1, 0, buffers, uDelivered, nullptr, [](uint32_t) {
                      throw common::CRuntimeError("not the server's fault", common::cStaticText);
                  });
              }),
              "not the server's fault");
    EXPECT_EQ(second.Connections(), 1);
    EXPECT_TRUE(session.IsLoggedIn());
}

// A reply beyond the protocol's limits is a failure of that server.
TEST_F(SessionTest, AnOversizedReplyMovesOnToTheNextServer) {
    const uint32_t h = 0x51515151;
    const std::string manifest = Bytes(3000, 7);
    CScriptedContentServer hostile([&](uint8_t, const std::string&, bool*) {
        return BE32(h) + BE32(0) + U8(0) + BE32((256u << 20) + 1);
    });
    CScriptedContentServer serving([&](uint8_t, const std::string&, bool*) { return BulkReply(h, manifest); });
    UseContentServers({hostile.Endpoint(), serving.Endpoint()});
    auto pCache = Login();
    CBlockingSession session;
    session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr);
    common::CMallocedBlock block;
    session.ReadManifest(block);
    EXPECT_EQ(BlockAsString(block), manifest);
    EXPECT_EQ(pCache->GetContentTickets(cuApp).size(), 1u);
}

// A silent content server (its SYNs dropped) is passed over after the
// connect timeout, with the no-progress timeout at its 60 s default, and its
// ticket dropped like a refusing server's.
TEST_F(SessionTest, ASilentServerIsPassedOverAfterTheConnectTimeout) {
    korvotest::CScopedConnectTimeout timeout(korvotest::cShortConnectTimeout);
    korvotest::CUnreachableServer silent;
    const uint32_t h = 0x51515151;
    const std::string manifest = Bytes(3000, 9);
    CScriptedContentServer serving([&](uint8_t, const std::string&, bool*) { return BulkReply(h, manifest); });
    UseContentServers({silent.Endpoint(), serving.Endpoint()});
    auto pCache = Login();
    CBlockingSession session;
    const auto start = std::chrono::steady_clock::now();
    session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, korvotest::cConnectTimeoutBound);
    common::CMallocedBlock block;
    session.ReadManifest(block);
    EXPECT_EQ(BlockAsString(block), manifest);
    EXPECT_EQ(serving.Connections(), 1);
    const std::vector<Varn::CClientContentTicket> left = pCache->GetContentTickets(cuApp);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].NamesServer(serving.Endpoint()));
}

TEST_F(SessionTest, ConnectFailsWhenEveryServerRefuses) {
    struct Case {
        const char* name;
        std::function<void(CScriptedContentServer&)> setup;
    } cases[] = {
        {"version 0", [](CScriptedContentServer& s) { s.m_uVersionAnswer = 0; }},
        {"login 2", [](CScriptedContentServer& s) { s.m_uLoginAnswer = 2; }},
        {"open storage 1", [](CScriptedContentServer& s) { s.m_uOpenResult = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedContentServer a, b;
        c.setup(a);
        c.setup(b);
        UseContentServers({a.Endpoint(), b.Endpoint(), discoverytest::RefusingEndpoint()});
        auto pCache = Login();
        CBlockingSession session;
        EXPECT_THROW(session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr),
                     Varn::CNoContentServerAvailableException);
        EXPECT_EQ(a.Connections(), 1);
        EXPECT_EQ(b.Connections(), 1);
        EXPECT_TRUE(pCache->GetContentTickets(cuApp).empty());
        EXPECT_FALSE(session.IsLoggedIn());
        Varn::UnregisterTicketCache("user");
    }
}

TEST_F(SessionTest, ConnectNeedsALoginAndAValidTicket) {
    // The string-table exceptions: not logged in (spare 101), expired (41).
    auto spareOfFailure = [](const std::function<void()>& f) -> uint32_t {
        try {
            f();
        } catch (const common::CErrorCodeException& e) {
            return e.GetSpare();
        }
        return 0;
    };
    CBlockingSession session;
    auto connect = [&] { session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr); };
    EXPECT_EQ(spareOfFailure(connect), 101u);
    Login();
    m_i64NowUs += 2000000000ll;  // past the authentication ticket's end
    EXPECT_EQ(spareOfFailure(connect), 41u);
    common::CMallocedBlock block;
    EXPECT_EQ(korvotest::MessageOf([&] { session.ReadManifest(block); }), Varn::CSClient::cszNotLoggedIn);
}

// A server that streams empty chunks after the start of a manifest reply
// would keep the reply going for ever: it is dropped as soon as the first
// empty chunk arrives, and the next server serves.
TEST_F(SessionTest, EndlessEmptyChunksDropTheServerAtOnce) {
    const uint32_t h = CStreamingContentServer::h;
    std::string emptyChunks;
    while (emptyChunks.size() < 65536) emptyChunks += BE32(h) + BE32(0) + BE32(0);
    CStreamingContentServer endless(4, BE32(h) + BE32(0) + U8(0) + BE32(1000), emptyChunks);
    const std::string manifest = Bytes(3000, 9);
    CScriptedContentServer serving([&](uint8_t, const std::string&, bool*) { return BulkReply(h, manifest); });
    UseContentServers({endless.Endpoint(), serving.Endpoint()});
    auto pCache = Login();
    CBlockingSession session;
    session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr);
    common::CMallocedBlock block;
    session.ReadManifest(block);
    EXPECT_EQ(BlockAsString(block), manifest);
    ASSERT_EQ(pCache->GetContentTickets(cuApp).size(), 1u);
    EXPECT_TRUE(pCache->GetContentTickets(cuApp)[0].NamesServer(serving.Endpoint()));
    EXPECT_LT(endless.BytesSent(), cu64ReadBound);
}

// A server that answers the manifest request with endless zeros: the reply
// reads as an empty manifest (zero total, one empty chunk), and the logout
// after it reads its reply and drains a bounded amount before the close.
TEST_F(SessionTest, ZerosWithoutEndAreReadOnlyAsFarAsTheProtocolAllows) {
    CStreamingContentServer zeros(4, "", std::string(65536, '\0'));
    UseContentServers({zeros.Endpoint()});
    Login();
    CAssertionRecorder recorder;
    CBlockingSession session;
    session.Connect("user", cuCell, cuApp, cuVersion, nullptr, nullptr, nullptr);
    common::CMallocedBlock block;
    session.ReadManifest(block);
    EXPECT_EQ(block.Size(), 0u);
    session.Logout();
    EXPECT_FALSE(session.IsLoggedIn());
    EXPECT_LT(zeros.BytesSent(), cu64ReadBound);
    // Each header of another session's handle is noted once: the manifest
    // reply, its chunk and the logout reply.
    EXPECT_EQ(recorder.Count("hServerSession == m_pImpl->m_hServerSession"), 3);
}

}  // namespace
