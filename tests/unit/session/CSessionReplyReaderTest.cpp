// The reply reader over bytes in memory: the protocol's messages for every
// refusal, the limits on sizes from a server, and the checks that are only
// reported.
#include <gtest/gtest.h>

#include <functional>

#include "SessionTestSupport.h"
#include "session/CSessionReplyReader.h"
#include "session/ContentServerExceptions.h"
#include "support/TestSupport.h"

using namespace Varn::CSClient;
using namespace sessiontest;

namespace {

constexpr uint32_t h = 0x0A0B0C0D;

// Runs one parser over the bytes; returns "" on success, else the failure
// as "<kind>: <message>".
using Parser = std::function<void(CSessionReplyReader&)>;
// Clauses are tried in order, so an exception that matches several of them is labelled by the
// first one. A test's expected prefix therefore depends on this order as well as on the type that
// is thrown.
std::string Parse(const std::string& bytes, const Parser& parse) {
    // The reader pulls every field from this in-memory source. Running out of bytes mid-reply is
    // reported as "reply ends early", as the prefix test below shows.
    CMemoryByteSource source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The reader is built with the handle h, so replies that echo any other handle trip the
    // reported check counted further down.
    CSessionReplyReader reader(source, h);
    try {
        parse(reader);
        return "";
    } catch (const CServerProtocolException& e) {
        return std::string("protocol: ") + e.what();
    } catch (const common::CCompressionException& e) {
        return std::string("compression: ") + e.what();
    } catch (const CException& e) {
        return std::string("refused: ") + e.what();
    } catch (const common::CRuntimeError& e) {
        return std::string("error: ") + e.what();
    }
}

// Each parser calls exactly one read method. Any outputs it needs are locals that are thrown away,
// so only success or the failure text is compared.
const Parser cVersion = [](CSessionReplyReader& r) { r.ReadVersionReply(); };
const Parser cLogin = [](CSessionReplyReader& r) { r.ReadLoginReply(); };
const Parser cOpen = [](CSessionReplyReader& r) {
    uint32_t a, b;
    r.ReadOpenStorageReply(&a, &b);
};
const Parser cBulk = [](CSessionReplyReader& r) {
    common::CMallocedBlock out;
    r.ReadBulkReply(out);
};
const Parser cPurge = [](CSessionReplyReader& r) {
    common::CMallocedBlock out;
    r.ReadPurgeListReply(out);
};
// Two blocks' worth of buffer (40000 bytes).
const Parser cBlocks = [](CSessionReplyReader& r) {
    std::vector<uint8_t> buffer(40000);
    RecvBufVector buffers = {{buffer.data(), uint32_t(buffer.size())}};
    uint32_t uDelivered = 0;
    r.ReadFileBlocksReply(2, buffers, uDelivered, nullptr);
};

// Builds the header layout used throughout: echoed handle, a zero word, one code byte, then a
// count. The count means total bytes, items or blocks depending on the command. For example,
// Header(0, 10) announces 10 bytes of bulk data, so a chunk of 11 overruns it.
std::string Header(uint8_t uCode, uint32_t uCount) { return BE32(h) + BE32(0) + U8(uCode) + BE32(uCount); }

TEST(SessionReplyReader, HostileAndRefusingRepliesGiveTheirFailure) {
    const std::string ok = "";
    const std::string protocol = "protocol: ProtocolError - ";
    const std::string block = Bytes(1000, 1);
    struct Case {
        const char* name;
        Parser parser;
        std::string bytes;
        std::string expected;  // "" success; otherwise the start of the failure
    } cases[] = {
        {"version accepted", cVersion, U8(1), ok},
        {"version refused", cVersion, U8(0), "refused: ContentServer rejected client protocol version"},
        {"login 1", cLogin, U8(1) + BE16(2) + "cs", ok},
        {"login 2", cLogin, U8(2), "refused: ContentServer rejected client login"},
        {"open storage 0", cOpen, BE32(0x80000000) + BE32(0) + U8(0) + BE32(h) + BE32(5), ok},
        {"open storage 1", cOpen, BE32(0) + BE32(0) + U8(1), "refused: Server rejected session login"},
        {"manifest total above 256 MiB", cBulk, Header(0, (256u << 20) + 1), protocol + "reply size 268435457"},
        {"manifest of 256 MiB is not refused before its chunk", cBulk, Header(0, 256u << 20), protocol + "reply ends early"},
        {"chunk beyond the total", cBulk, Header(0, 10) + BE32(h) + BE32(0) + BE32(11), protocol + "chunk of 11 bytes where 10 remain"},
        {"empty total reads one chunk header", cBulk, Header(0, 0) + BE32(h) + BE32(0) + BE32(0), ok},
        {"empty chunk while data remains", cBulk, Header(0, 10) + BE32(h) + BE32(0) + BE32(4) + "abcd" + BE32(h) +
         BE32(0) + BE32(0), protocol + "empty chunk where 6 bytes remain"},
        {"purge list: empty chunk", cPurge, Header(2, 1) + BE32(h) + BE32(0) + BE32(0), protocol + "empty chunk where 4 bytes remain"},
        {"purge code 0", cPurge, Header(0, 0), "refused: Server returned error response to ReadPurgeList request"},
        {"purge code 1", cPurge, Header(1, 0), ok},
        {"purge code 2", cPurge, Header(2, 1) + Chunks(h, "abcd", 4), ok},
        {"purge code 3", cPurge, Header(3, 0), "refused: Server returned invalid response to ReadPurgeList request"},
        {"purge count above 16 M", cPurge, Header(2, (16u << 20) + 1), protocol + "purge list of 16777217 items"},
        {"blocks: type 4 before a bad response", cBlocks, Header(1, 1) + BE32(4), "error: received unknown compression type"},
        {"blocks: bad response", cBlocks, Header(1, 1) + BE32(1), "error: received bad response code"},
        {"blocks: more than asked for", cBlocks, Header(0, 3) + BE32(0), protocol + "3 blocks where 2 were asked for"},
        {"blocks: block above 1 MiB", cBlocks, Header(0, 1) + BE32(0) + BE32(h) + BE32(0) + BE32((1u << 20) + 1),
         protocol + "block of 1048577 bytes"},
        {"blocks: empty chunk in a block", cBlocks,
         Header(0, 1) + BE32(0) + BE32(h) + BE32(0) + BE32(100) + BE32(h) + BE32(0) + BE32(0),
         protocol + "empty chunk where 100 bytes remain"},
        {"blocks: chunk beyond its block", cBlocks,
         Header(0, 1) + BE32(0) + BE32(h) + BE32(0) + BE32(100) + BE32(h) + BE32(0) + BE32(101),
         protocol + "chunk of 101 bytes where 100 remain"},
        {"blocks: bad zlib", cBlocks, FileBlocksReply(h, 1, {block}), "compression: Compression Failure"},
        {"blocks: zlib stream inflating beyond a block", cBlocks, FileBlocksReply(h, 1, {Zlib(Bytes(32769, 2))}),
         "compression: Compression Failure"},
        {"blocks: raw", cBlocks, FileBlocksReply(h, 0, {block, block}), ok},
    };
    // Only a prefix of the result the length of the expected text is compared. Trailing detail
    // appended to a message, such as the socket error text, does not affect the outcome.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string result = Parse(c.bytes, c.parser);
        // An empty expectation means the parse must succeed outright, not merely fail with an
        // empty message.
        if (c.expected.empty()) {
            EXPECT_EQ(result, "");
        } else {
            // The full result is streamed so a mismatch shows the whole failure text, not only the
            // compared prefix.
            EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << result;
        }
    }
}

TEST(SessionReplyReader, EveryShorterPrefixOfAFileBlocksReplyFails) {
    // 32768 + 7232 = 40000, so the two blocks exactly fill cBlocks' buffer. The last argument cuts
    // them into chunks of at most 300 bytes, much as 3000 bytes in 1000-byte pieces gives the 3
    // chunks below.
    const std::string reply = FileBlocksReply(h, 1, {Zlib(Bytes(32768, 3)), Zlib(Bytes(7232, 4))}, 0, 300);
    // The whole reply must parse first, so any failure in the loop comes only from the cut.
    ASSERT_EQ(Parse(reply, cBlocks), "");
    // Every length from 0 up to one byte short must fail with the same early-end message. This
    // includes cuts that land exactly on a chunk or block boundary. Streaming n names the first
    // length that does not fail.
    for (size_t n = 0; n < reply.size(); ++n)
        ASSERT_EQ(Parse(reply.substr(0, n), cBlocks), "protocol: ProtocolError - reply ends early, WinSock Error 0 \"No error\"")
            << n;
}

TEST(SessionReplyReader, TypesOtherThanZlibArriveUnchanged) {
    const std::string data = Bytes(40000, 5);
    // Types 0, 2 and 3 are copied without inflating, so the compressed count equals the delivered
    // count.
    for (uint32_t uType : {0u, 2u, 3u}) {
        SCOPED_TRACE(uType);
        const std::string reply = FileBlocksReply(h, uType, {data.substr(0, 32768), data.substr(32768)});
        CMemoryByteSource source(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        CSessionReplyReader reader(source, h);
        // The 30000/10000 split does not match the 32768-byte block boundary, so the first block
        // must be spread across both buffers.
        std::vector<uint8_t> a(30000), b(10000);
        RecvBufVector buffers = {{a.data(), 30000}, {b.data(), 10000}};
        uint32_t uDelivered = 0;
        uint32_t uCompressed = 0;
        reader.ReadFileBlocksReply(2, buffers, uDelivered, &uCompressed);
        EXPECT_EQ(uDelivered, 40000u);
        EXPECT_EQ(uCompressed, 40000u);
        EXPECT_EQ(std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()), data);
        // Nothing is left in the source, so the reader consumed every byte of the reply rather
        // than stopping at the buffers' capacity.
        EXPECT_EQ(source.Remaining(), 0u);
    }
}

// Checks that are reported and do not stop the reply.
TEST(SessionReplyReader, ReportedChecksLetTheReplyThrough) {
    // The recorder counts reported checks by the text of their condition; none of them throws.
    CAssertionRecorder recorder;
    // Every header echoes another session: the reply header, the block
    // header and each of its 3 chunks.
    const std::string other = FileBlocksReply(h + 1, 0, {Bytes(3000, 6)}, 0, 1000);
    // With handle h + 1, five headers mismatch: the reply header, the block header and 3 chunk
    // headers. The parse still succeeds.
    EXPECT_EQ(Parse(other, cBlocks), "");
    EXPECT_EQ(recorder.Count("hServerSession == m_pImpl->m_hServerSession"), 5);

    // A block larger than 65536 bytes is received whole; what fits is kept.
    const std::string big = Bytes(65537, 7);
    // The 65537-byte block exceeds 65536 and trips the size check once. The reply is still read to
    // its end, and only 40000 bytes fit the buffer.
    const std::string reply = FileBlocksReply(h, 0, {big});
    CMemoryByteSource source(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    CSessionReplyReader reader(source, h);
    std::vector<uint8_t> buffer(40000);
    RecvBufVector buffers = {{buffer.data(), 40000}};
    uint32_t uDelivered = 0;
    reader.ReadFileBlocksReply(2, buffers, uDelivered, nullptr);
    EXPECT_EQ(uDelivered, 40000u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), big.substr(0, 40000));
    EXPECT_EQ(recorder.Count("uSizeOfNextCompressedBlock <= (2*cuCompressionBlkSize)"), 1);

    // A client session of 1 has bits set under 0x7FFFFFFF, which the check reports. By contrast,
    // 0x80000000 in the accepted case above passes it, and either way the reply parses.
    EXPECT_EQ(Parse(BE32(1) + BE32(0) + U8(0) + BE32(h) + BE32(5), cOpen), "");
    EXPECT_EQ(recorder.Count("(hClientSession & 0x7FFFFFFF) == 0"), 1);
    // Response code 1 fails the logout's success check, yet the reply is accepted.
    EXPECT_EQ(Parse(BE32(h) + BE32(0) + U8(1), [](CSessionReplyReader& r) { r.ReadLogoutReply(); }), "");
    EXPECT_EQ(recorder.Count("uResponse == SessionLogoutCommand::cuCommandSucceeded"), 1);
}

// Counts round up, consistent with blocks of 32768 bytes: 40000 → 2, 32768 → exactly 1, 65536 → 2,
// 1 → 1.
TEST(SessionReplyReader, BlocksForCapacityRoundsUp) {
    EXPECT_EQ(BlocksForCapacity(40000), 2u);
    EXPECT_EQ(BlocksForCapacity(32768), 1u);
    EXPECT_EQ(BlocksForCapacity(65536), 2u);
    EXPECT_EQ(BlocksForCapacity(1), 1u);
}

}  // namespace
