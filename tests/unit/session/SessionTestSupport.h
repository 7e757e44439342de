// A scripted content server for the session tests, reply builders, and a
// fixture that registers a ticket cache for "user" whose servers come from
// "SdkContentServerAdrs".
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../discovery/DiscoveryFixture.h"
#include "session/CTicketCache.h"
#include "core/DebugAssert.h"
#include "net/SocketOps.h"

namespace sessiontest {

inline std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string BE16(uint16_t v) { return {char(v >> 8), char(v)}; }
inline std::string U8(uint8_t v) { return std::string(1, char(v)); }
inline std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}
inline std::string Zlib(const std::string& plain) {
    uLongf size = compressBound(plain.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                        plain.size(), 6),
              Z_OK);
    out.resize(size);
    return out;
}

// Chunks of at most uChunk bytes (at least one chunk, even for no data).
inline std::string Chunks(uint32_t h, const std::string& data, size_t uChunk) {
    std::string out;
    size_t uPos = 0;
    do {
        const size_t n = std::min(uChunk, data.size() - uPos);
        out += BE32(h) + BE32(0) + BE32(uint32_t(n)) + data.substr(uPos, n);
        uPos += n;
    } while (uPos < data.size());
    return out;
}
// Reply of commands 4 and 6.
inline std::string BulkReply(uint32_t h, const std::string& data, size_t uChunk = 1000) {
    return BE32(h) + BE32(0) + U8(0) + BE32(uint32_t(data.size())) + Chunks(h, data, uChunk);
}
// Reply of command 7 with the given (already encoded) blocks.
inline std::string FileBlocksReply(uint32_t h, uint32_t uType, const std::vector<std::string>& blocks,
                                   uint8_t uResponse = 0, size_t uChunk = 5000) {
    std::string out = BE32(h) + BE32(0) + U8(uResponse) + BE32(uint32_t(blocks.size())) + BE32(uType);
    for (const std::string& b : blocks) out += BE32(h) + BE32(0) + BE32(uint32_t(b.size())) + Chunks(h, b, uChunk);
    return out;
}

// A content server on 127.0.0.1. Every connection: version handshake,
// login, open storage, then commands until close. Requests are recorded
// (length prefix included). Command replies come from the reply function
// (command, request body after the length) as raw bytes; when it sets
// *pbCut the connection is closed right after those bytes.
class CScriptedContentServer {
public:
    using ReplyFunction = std::function<std::string(uint8_t uCommand, const std::string& request, bool* pbCut)>;

    uint8_t m_uVersionAnswer = 1;
    uint8_t m_uLoginAnswer = 1;
    std::string m_ServerText = "scripted";
    uint32_t m_hClientSession = 0;
    uint8_t m_uOpenResult = 0;
    uint32_t m_hServerSession = 0x51515151;
    uint32_t m_uFingerprint = 0xF1F2F3F4;
    bool m_bAnswerLogout = true;  // false: a logout gets no answer, the connection stays open

    explicit CScriptedContentServer(ReplyFunction reply = {})
        : m_Reply(std::move(reply)), m_Server([this](common::CTcpServerConnection& c) { Serve(c); }) {}

    common::CIPAddrPort Endpoint() const { return m_Server.Endpoint(); }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Requests;
    }
    int Connections() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_iConnections;
    }

private:
    void Record(const std::string& request) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Requests.push_back(request);
    }
    void Serve(common::CTcpServerConnection& c) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            ++m_iConnections;
        }
        c.ReceiveExactly(4);
        Record(std::string(reinterpret_cast<const char*>(c.Wrapper().ExtractGap(4)), 4));
        c.Wrapper().FinishedExtracting();
        c.Wrapper().AppendU8(m_uVersionAnswer);
        c.Send();
        if (m_uVersionAnswer == 0) return;
        for (;;) {
            const uint32_t uLength = c.ReceiveLengthPrefixedMsg();
            const std::string body(reinterpret_cast<const char*>(c.Wrapper().ExtractGap(uLength)), uLength);
            c.Wrapper().FinishedExtracting();
            Record(BE32(uLength) + body);
            const uint8_t uCommand = uint8_t(body[0]);
            std::string reply;
            bool bCut = false;
            if (uCommand == 0) {
                reply = U8(m_uLoginAnswer);
                if (m_uLoginAnswer == 1) reply += BE16(uint16_t(m_ServerText.size())) + m_ServerText;
                else bCut = true;
            } else if (uCommand == 9 || uCommand == 10) {
                reply = BE32(m_hClientSession) + BE32(0) + U8(m_uOpenResult);
                if (m_uOpenResult == 0) reply += BE32(m_hServerSession) + BE32(m_uFingerprint);
                else bCut = true;
            } else if (uCommand == 1) {
                return;
            } else if (uCommand == 3) {
                if (m_bAnswerLogout) reply = BE32(m_hServerSession) + BE32(0) + U8(0);
            } else if (m_Reply) {
                reply = m_Reply(uCommand, body, &bCut);
            }
            c.Wrapper().Append(reply.data(), uint32_t(reply.size()));
            if (!reply.empty()) c.Send();
            if (bCut) return;
        }
    }

    ReplyFunction m_Reply;
    std::mutex m_Lock;
    std::vector<std::string> m_Requests;
    int m_iConnections = 0;
    discoverytest::CScriptedServer m_Server;
};

// Counts failed checks by expression while it lives.
class CAssertionRecorder {
public:
    CAssertionRecorder()
        : m_iId(common::AddAssertionListener([this](const char*, const char*, const char* pszExpression, const char*,
                                                    uint32_t) {
              std::lock_guard<std::mutex> guard(m_Lock);
              m_Expressions.emplace_back(pszExpression);
          })) {}
    ~CAssertionRecorder() { common::RemoveAssertionListener(m_iId); }
    int Count(const std::string& expression) {
        std::lock_guard<std::mutex> guard(m_Lock);
        return int(std::count(m_Expressions.begin(), m_Expressions.end(), expression));
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Expressions;
    int m_iId;
};

inline constexpr int64_t ci64TestNowUs = 63000000000000000ll;

// Discovery fixture plus a cache registered for "user"; its clock stands
// still at ci64TestNowUs unless a test moves it.
class CSessionTest : public discoverytest::CDiscoveryTest {
protected:
    void TearDown() override {
        Varn::UnregisterTicketCache("user");
        CDiscoveryTest::TearDown();
    }
    // Registers the cache with an authentication ticket of the version.
    std::shared_ptr<Varn::CTicketCache> Login(uint16_t u16TicketVersion = 1) {
        auto pCache = std::make_shared<Varn::CTicketCache>(
            "user", Varn::MakeLocalAuthenticationTicket("user", u16TicketVersion, ci64TestNowUs + 1000000000ll),
            std::vector<uint8_t>{1});
        pCache->SetClock([this] { return m_i64NowUs; });
        pCache->SetRandom([] { return 7u; });
        Varn::RegisterTicketCache("user", pCache);
        return pCache;
    }
    // Makes the servers the configured content servers, in this order.
    void UseContentServers(const std::vector<common::CIPAddrPort>& servers) {
        std::string list;
        for (const common::CIPAddrPort& e : servers) list += (list.empty() ? "" : ",") + e.ToString();
        WriteConfig(std::string(Varn::cszSdkContentServerAdrsKey) + "=\"" + list + "\"\n");
    }

    int64_t m_i64NowUs = ci64TestNowUs;
};

// A content server that answers the handshake and then, once the request of
// one command arrives, sends a head and the same piece over and over without
// reading again, until the client goes or cu64StreamCap bytes are out (a
// server streaming without end). Counts the bytes it managed to send.
class CStreamingContentServer {
public:
    static constexpr uint64_t cu64StreamCap = uint64_t(512) << 20;
    static constexpr uint32_t h = 0x51515151;

    CStreamingContentServer(uint8_t uStreamOnCommand, std::string head, const std::string& piece)
        : m_uStreamOnCommand(uStreamOnCommand), m_Head(std::move(head)), m_Piece(piece),
          m_Server([this](common::CTcpServerConnection& c) { Serve(c); }) {}

    common::CIPAddrPort Endpoint() const { return m_Server.Endpoint(); }
    uint64_t BytesSent() const { return m_u64Sent; }

private:
    void Reply(common::CTcpServerConnection& c, const std::string& bytes) {
        c.Wrapper().Append(bytes.data(), uint32_t(bytes.size()));
        c.Send();
        m_u64Sent += bytes.size();
    }
    void Serve(common::CTcpServerConnection& c) {
        try {
            c.ReceiveExactly(4);
            c.Wrapper().ExtractGap(4);
            c.Wrapper().FinishedExtracting();
            Reply(c, U8(1));
            for (;;) {
                const uint32_t uLength = c.ReceiveLengthPrefixedMsg();
                const uint8_t uCommand = c.Wrapper().ExtractGap(uLength)[0];
                c.Wrapper().FinishedExtracting();
                if (uCommand == m_uStreamOnCommand) {
                    Reply(c, m_Head);
                    while (m_u64Sent < cu64StreamCap) Reply(c, m_Piece);
                    return;
                }
                if (uCommand == 0) Reply(c, U8(1) + BE16(6) + "stream");
                else if (uCommand == 9 || uCommand == 10) Reply(c, BE32(0) + BE32(0) + U8(0) + BE32(h) + BE32(0));
                else if (uCommand == 3) Reply(c, BE32(h) + BE32(0) + U8(0));
                else return;
            }
        } catch (const std::exception&) {
            // The client went away: what it refused to read ends the stream.
        }
    }

    uint8_t m_uStreamOnCommand;
    std::string m_Head;
    std::string m_Piece;
    std::atomic<uint64_t> m_u64Sent{0};
    discoverytest::CScriptedServer m_Server;
};

}  // namespace sessiontest
