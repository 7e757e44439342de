// Public content server commands against a scripted server on 127.0.0.1 that
// answers each request with chosen bytes and records what it was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "session/PublicContentServerCommands.h"
#include "core/CCommandStatusControl.h"
#include "core/CMallocedBlock.h"
#include "net/CNetworkException.h"
#include "support/CTcpServer.h"
#include "net/CWSABUFWrapper.h"
#include "platform/SocketStartup.h"
#include "unit/net/NoProgressTimeoutSupport.h"
#include "unit/net/ScriptedPeer.h"

namespace {

using Varn::PublicContentServerCommands::GetFile;

// Writes v as four bytes, most significant first; BE32(0x01020304) gives 01 02 03 04. Builds the
// length prefixes and words that the tests compare against the wire bytes.
std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// One 1024-bit key pair for the whole binary: signatures of 128 bytes.
struct CKeys {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    std::unique_ptr<Varn::CRSAVerifier> pVerifier;
    // Generating a 1024-bit key is slow, so the function-local static in Keys() keeps one instance
    // for the whole binary.
    CKeys() {
        privateKey.GenerateRandomWithKeySize(rng, 1024);
        // The verifier gets the public half of the same key, so every signature from Sign verifies
        // against it unless the signed bytes differ.
        pVerifier = std::make_unique<Varn::CRSAVerifier>(CryptoPP::RSA::PublicKey(privateKey));
    }
    // Signs with PKCS#1 v1.5 over SHA-1. A 1024-bit modulus gives 128 bytes, so good + good in the
    // malformed cases is 256 bytes.
    std::string Sign(const std::string& data) {
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(privateKey);
        std::string signature;
        CryptoPP::StringSource(data, true, new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
        return signature;
    }
};
// C++ builds the static on first use, and that first use is safe even from several threads. Later
// calls return the same keys.
CKeys& Keys() {
    static CKeys s_Keys;
    return s_Keys;
}

// Answers the handshake with uAccept, then the i-th request with replies[i];
// closes when the replies run out. Records the handshake and every request
// (length prefix included).
class CScriptedPublicServer {
public:
    // bCloseAfterReplies: close instead of waiting for the end-of-session
    // message (a client missing bytes would wait for them forever).
    // uSlowBytes: that many bytes at the end of the first reply are sent one
    // at a time, 100 ms apart (a slow server that keeps moving).
    explicit CScriptedPublicServer(std::vector<std::string> replies, uint8_t uAccept = 1, bool bCloseAfterReplies = false,
                                   size_t uSlowBytes = 0)
        : m_Replies(std::move(replies)), m_uAccept(uAccept), m_bCloseAfterReplies(bCloseAfterReplies), m_uSlowBytes(uSlowBytes),
          m_Server(common::MakeTcpHandlerFactory([this](common::CTcpServerConnection& c) { Serve(c); })) {
        // Tests never use a fixed port and always connect through Endpoint().
        m_Server.Start(0);
    }
    common::CIPAddrPort Endpoint() const { return m_Server.GetEndpoint(); }
    // Waits for the server to go idle, up to 5000, before copying. Otherwise the last requests
    // recorded on the server thread could be missing from the copy.
    std::vector<std::string> Received() {
        m_Server.WaitUntilIdle(5000);
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Received;
    }

private:
    // Runs on the server's connection thread. It records the 4-byte handshake raw, answers with
    // one byte, and then replies to each length-prefixed request in turn. A receive that fails
    // ends the handler by exception.
    void Serve(common::CTcpServerConnection& c) {
        c.ReceiveExactly(4);
        Record(std::string(reinterpret_cast<const char*>(c.Wrapper().ExtractGap(4)), 4));
        c.Wrapper().FinishedExtracting();
        // The accept byte is sent whatever its value. With 0 the client is expected to give up,
        // and the next receive then fails.
        c.Wrapper().AppendU8(m_uAccept);
        c.Send();
        for (size_t i = 0; i < m_Replies.size(); ++i) {
            const std::string& reply = m_Replies[i];
            uint32_t uLength = c.ReceiveLengthPrefixedMsg();
            // Puts the length prefix back in front of the body, so tests compare exact wire bytes
            // such as BE32(4) + BE32(3).
            Record(BE32(uLength) + std::string(reinterpret_cast<const char*>(c.Wrapper().ExtractGap(uLength)), uLength));
            c.Wrapper().FinishedExtracting();
            // Only the first reply is slowed, and only its last min(m_uSlowBytes, size) bytes. For
            // FileReply("0123456789"), 18 bytes with m_uSlowBytes 10, uSlowFrom is 8. The 8-byte
            // header goes in one send and each data byte follows 100 ms after the last.
            const size_t uSlowFrom = i == 0 ? reply.size() - std::min(m_uSlowBytes, reply.size()) : reply.size();
            for (size_t at = 0; at < reply.size();) {
                // The fast part is sent in pieces of at most 16384 bytes. The slow part goes one
                // byte per send.
                size_t n = at < uSlowFrom ? std::min<size_t>(16384, uSlowFrom - at) : 1;
                if (at >= uSlowFrom) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                c.Wrapper().Append(reply.data() + at, uint32_t(n));
                c.Send();
                at += n;
            }
        }
        // Returning ends the handler without reading again. A client still waiting for bytes then
        // sees the peer close instead of hanging.
        if (m_bCloseAfterReplies) return;
        // The end-of-session message, when the client sends one.
        try {
            uint32_t uLength = c.ReceiveLengthPrefixedMsg();
            Record(BE32(uLength) + std::string(reinterpret_cast<const char*>(c.Wrapper().ExtractGap(uLength)), uLength));
            c.Wrapper().FinishedExtracting();
        } catch (const std::exception&) {
        }
    }
    void Record(const std::string& bytes) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Received.push_back(bytes);
    }

    std::vector<std::string> m_Replies;
    uint8_t m_uAccept;
    bool m_bCloseAfterReplies;
    size_t m_uSlowBytes;
    // Guards m_Received, which Serve writes on the server thread and Received reads on the test
    // thread.
    std::mutex m_Lock;
    std::vector<std::string> m_Received;
    // Declared last, so it is built after every member Serve uses and destroyed before them. No
    // connection outlives the replies or the lock.
    common::CTcpServer m_Server;
};

// Sends the length twice, then the data. "package bytes" gives 00 00 00 0D 00 00 00 0D and 13 data
// bytes. The "second word differs" case shows both words must match for offset zero.
std::string FileReply(const std::string& data) { return BE32(uint32_t(data.size())) + BE32(uint32_t(data.size())) + data; }

class PublicContentServerCommandsTest : public ::testing::Test {
protected:
    // Socket startup and cleanup bracket each test, so each test owns its sockets.
    void SetUp() override { platform::SocketStartup(); }
    void TearDown() override { platform::SocketCleanup(); }
};

TEST_F(PublicContentServerCommandsTest, DownloadsVerifiesAndSpeaksTheExactBytes) {
    const std::string data = "package bytes";
    CScriptedPublicServer server({FileReply(data), FileReply(Keys().Sign(data))});
    common::CMallocedBlock out;
    GetFile(server.Endpoint(), "f.pkg", 0x01020304, out, *Keys().pVerifier, nullptr, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Get()), out.Size()), data);

    std::vector<std::string> received = server.Received();
    // Four records: handshake, file request, signature request, end-of-session message.
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0], BE32(3));
    const std::string tail = std::string("\0\0\0\0" "\0\0\0\0" "\0\0", 10);
    // Body length 21 = 10 zero bytes + 2-byte name length + 5 name bytes + the 4-byte 0x01020304
    // passed to GetFile.
    EXPECT_EQ(received[1], BE32(21) + tail + std::string("\0\x05", 2) + "f.pkg" + BE32(0x01020304));
    // The signature file is the name plus "_rsa_signature", 19 bytes, so the body is 10 + 2 + 19 +
    // 4 = 35.
    EXPECT_EQ(received[2], BE32(35) + tail + std::string("\0\x13", 2) + "f.pkg_rsa_signature" + BE32(0x01020304));
    EXPECT_EQ(received[3], BE32(4) + BE32(3));
}

TEST_F(PublicContentServerCommandsTest, LargeFileArrivesInPiecesWithProgressBeforeEach) {
    std::string data(70000, '\0');
    // A position-dependent pattern, i * 7 + 3 taken as a byte, makes misplaced or repeated pieces
    // fail the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
    CScriptedPublicServer server({FileReply(data), FileReply(Keys().Sign(data))});
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    common::CMallocedBlock out;
    GetFile(server.Endpoint(), "big", 0, out, *Keys().pVerifier,
            [&calls](uint32_t total, uint32_t remaining) { calls.emplace_back(total, remaining); }, nullptr);
    // Pieces of 32768 bytes with a callback before each, passing total and bytes still to come.
    // That gives 70000, then 70000 − 32768 = 37232, then 37232 − 32768 = 4464, so three calls for
    // three pieces.
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{70000, 70000}, {70000, 37232}, {70000, 4464}}));
    ASSERT_EQ(out.Size(), data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Get()), out.Size()), data);

    // A status control alone also receives in pieces; the result is the same.
    CScriptedPublicServer again({FileReply(data), FileReply(Keys().Sign(data))});
    common::CCommandStatusControl control;
    common::CMallocedBlock out2;
    GetFile(again.Endpoint(), "big", 0, out2, *Keys().pVerifier, nullptr, &control);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out2.Get()), out2.Size()), data);
}

struct CReplyCase {
    const char* name;
    // A function rather than a vector, so the cases that use data and good build their replies
    // when run.
    std::function<std::vector<std::string>()> replies;
    uint8_t uAccept;
    std::string expected;  // message, or its start when it ends with "..."
};

TEST_F(PublicContentServerCommandsTest, MalformedRepliesFailWithTheirMessages) {
    const std::string data = "0123456789";
    const std::string good = Keys().Sign(data);
    // Each script stops at the failure point and the server closes after it. "file cut short"
    // keeps 12 bytes, the 8-byte header and 4 of 10 data bytes, and only the prefix of the
    // closed-connection text is fixed.
    const std::vector<CReplyCase> cases = {
        {"refused version", [] { return std::vector<std::string>{}; }, 0,
         "PublicContentServer: unacceptable protocol version"},
        {"closed before the reply", [] { return std::vector<std::string>{}; }, 1,
         "PublicContentServer: Requested file does not exist"},
        {"zero length", [] { return std::vector<std::string>{BE32(0) + BE32(0)}; }, 1,
         "PublicContentServer: invalid file length (0)"},
        {"second word differs", [] { return std::vector<std::string>{BE32(10) + BE32(9)}; }, 1,
         "PublicContentServer: invalid file info for requested offset of zero"},
        {"signature request unanswered", [&] { return std::vector<std::string>{FileReply(data)}; }, 1,
         "PublicContentServer: Requested file does not exist"},
        {"signature of 256 bytes for a 128-byte key",
         [&] { return std::vector<std::string>{FileReply(data), FileReply(good + good)}; }, 1,
         "received unexpected signature length for f.pkg_rsa_signature"},
        {"signature words differ",
         [&] { return std::vector<std::string>{FileReply(data), BE32(128) + BE32(127) + good}; }, 1,
         "received unexpected signature length for f.pkg_rsa_signature"},
        {"signature of other bytes",
         [&] { return std::vector<std::string>{FileReply(data), FileReply(Keys().Sign("other"))}; }, 1,
         "f.pkg_rsa_signature failed signature verification"},
        {"file cut short", [&] { return std::vector<std::string>{FileReply(data).substr(0, 12)}; }, 1,
         "Connection Closed by Peer..."},
    };
    for (const CReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing true closes once the script is spent, so a client waiting for the missing
        // signature or data sees the connection end.
        CScriptedPublicServer server(c.replies(), c.uAccept, true);
        common::CMallocedBlock out;
        std::string message;
        bool bSignatureFailure = false;
        try {
            GetFile(server.Endpoint(), "f.pkg", 7, out, *Keys().pVerifier, nullptr, nullptr);
        } catch (const Varn::CGetFileSignatureVerificationException& e) {
            bSignatureFailure = true;
            message = e.what();
        } catch (const std::exception& e) {
            message = e.what();
        }
        // A trailing "..." means prefix match: rfind(prefix, 0) == 0 holds only when message
        // starts with it.
        if (c.expected.size() > 3 && c.expected.compare(c.expected.size() - 3, 3, "...") == 0)
            EXPECT_EQ(message.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << message;
        else
            EXPECT_EQ(message, c.expected);
        EXPECT_EQ(bSignatureFailure, c.expected.find("failed signature verification") != std::string::npos);
        // No failure leaves partial data in out.
        EXPECT_EQ(out.Size(), 0u);
    }
}

TEST_F(PublicContentServerCommandsTest, QueryReturnsTheServersNumber) {
    // The one reply is the 4-byte word returned as Query's result.
    CScriptedPublicServer server({BE32(0xC0FFEE)});
    EXPECT_EQ(Varn::PublicContentServerCommands::Query(server.Endpoint(), nullptr), 0xC0FFEEu);
    std::vector<std::string> received = server.Received();
    // At least two, because the end-of-session message, if sent, is recorded too.
    ASSERT_GE(received.size(), 2u);
    // Query's request body is the single word 2 behind a length of 4.
    EXPECT_EQ(received[1], BE32(4) + BE32(2));
}

}  // namespace

namespace {

// Both ways the bootstrapper and a controlled caller download: one receive
// without progress or control, pieces with both.
class PublicContentServerTimeoutTest : public PublicContentServerCommandsTest, public ::testing::WithParamInterface<bool> {
protected:
    // Parameter false downloads with neither progress nor control. True passes both, which
    // receives in pieces.
    void Download(const common::CIPAddrPort& server, common::CMallocedBlock& out) {
        Varn::PublicContentServerCommands::ProgressCallback progress;
        if (GetParam()) progress = [](uint32_t, uint32_t) {};
        GetFile(server, "f.pkg", 0, out, *Keys().pVerifier, progress, GetParam() ? &m_Control : nullptr);
    }
    // A member, so the control outlives each GetFile call that points at it.
    common::CCommandStatusControl m_Control;
};

TEST_P(PublicContentServerTimeoutTest, SilentOrStalledServerTimesOut) {
    korvotest::CScopedNoProgressTimeout timeout;
    // Accepted, a file of 100 bytes announced, 10 of them sent.
    for (const korvotest::CStallCase& c : korvotest::StallCases("\x01" + BE32(100) + BE32(100) + std::string(10, 'f'))) {
        SCOPED_TRACE(c.pszName);
        korvotest::CScriptedPeer peer(c.pieces, korvotest::CScriptedPeer::eHold, 1);
        common::CMallocedBlock out;
        std::string text = korvotest::ExpectTimesOut([&] { Download(peer.Endpoint(), out); });
        // The timeout surfaces as a receive failure whose text starts with "Receive Failure, ".
        EXPECT_EQ(text.rfind("Receive Failure, ", 0), 0u) << text;
    }
}

TEST_P(PublicContentServerTimeoutTest, SlowButMovingServerDelivers) {
    korvotest::CScopedNoProgressTimeout timeout;
    // The file's 10 bytes come one every 100 ms against a 300 ms timeout.
    const std::string data = "0123456789";
    // Each gap of 100 ms stays below the timeout, while the whole reply takes about a second.
    // Delivery proves the timer counts time without progress, not total time.
    CScriptedPublicServer slow({FileReply(data), FileReply(Keys().Sign(data))}, 1, false, data.size());
    common::CMallocedBlock out;
    Download(slow.Endpoint(), out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Get()), out.Size()), data);
}

// Names the instances Plain and Polled after the parameter.
INSTANTIATE_TEST_SUITE_P(PlainAndPolled, PublicContentServerTimeoutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polled" : "Plain"; });

}  // namespace
