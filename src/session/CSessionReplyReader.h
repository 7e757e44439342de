// Reads the replies of a content server from a byte stream, independent of
// where the bytes come from (a connected socket in the session; memory in
// the fuzzer and the tests).
//
// Replies carry no length prefix; the client reads fixed-size replies and,
// for bulk data, chunks each preceded by a 12-byte header. All integers are
// big-endian. Layouts (after the version handshake and login):
//   version      u8 accepted (0: refused)
//   login        u8 succeeded (1: yes), then u16 n and n bytes of server text
//   open storage u32 client session handle, u32 message id, u8 result (0: ok),
//                then u32 server session handle, u32 manifest fingerprint
//   command      u32 session handle, u32 message id, then per command:
//     3 logout   u8 response (0: succeeded)
//     4, 6       u8 response (not examined), u32 total size, then chunks
//     5          u8 code, u32 item count, then (code 2) chunks of count * 4 bytes
//     7          u8 code, u32 number of blocks, u32 compression type, then
//                per block: u32 session, u32 message id, u32 block size, and
//                block chunks
//   chunk        u32 session handle, u32 message id, u32 size, size bytes
// The session handle of every command reply and chunk must equal the one the
// open-storage reply gave; a mismatch is reported as a failed check and
// reading goes on. Message ids are not examined.
//
// Limits, checked before anything is allocated or written:
//   - a manifest or checksum total above cuMaxBulkReplySize, a purge-list
//     count above cuMaxPurgeListItems, a chunk longer than what is left of its
//     data, an empty chunk while data is left, a block above
//     cuMaxCompressedBlockSize and more blocks than were asked for are
//     CSClient::CServerProtocolException (a network failure: the session
//     moves on to another server);
//   - nothing is written past the output block or the caller's buffers.
// So every reply is bounded before it is read: a bulk reply by its total
// (each chunk brings at least one byte of it, so at most 13 bytes on the
// wire per byte of data, plus its header), a purge list by its count, a
// file-blocks reply by the blocks asked for times the block limit. A server
// that streams without end (zeros, random bytes) fails within that bound.
//
// Failures: the source's exceptions (socket family, or CServerProtocolException
// "ProtocolError - reply ends early" for a memory source), the texts of
// the content-server exceptions and of the session (see CBlockingSession.h).
// Not thread-safe: one reader serves one reply at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/CZlibBlockInflater.h"
#include "core/CMallocedBlock.h"

namespace Varn {
namespace CSClient {

// Bytes of a compressed block before it is inflated, and at most after.
inline constexpr uint32_t cuCompressionBlkSize = 32768;
// The largest block a server announces without a report.
inline constexpr uint32_t cuNormalMaxCompressedBlockSize = 2 * cuCompressionBlkSize;
// Larger blocks are refused outright.
inline constexpr uint32_t cuMaxCompressedBlockSize = 1u << 20;
// Decompression buffer of a file-blocks request (0x18000).
inline constexpr uint32_t cuDecompressionBufferSize = 98304;
// Largest manifest or checksum block accepted (256 MiB).
inline constexpr uint32_t cuMaxBulkReplySize = 256u << 20;
// Largest purge list accepted, in u32 file ids (16 M).
inline constexpr uint32_t cuMaxPurgeListItems = 16u << 20;

// Compression types of a file-blocks reply: 1 is one zlib stream per block;
// 0, 2 and 3 carry the block bytes as they are; 4 and above are unknown.
inline constexpr uint32_t cuCompressionTypeZlib = 1;
inline constexpr uint32_t cuFirstUnknownCompressionType = 4;

// Purge-list response codes.
enum EPurgeListResponse : uint8_t {
    ePurgeListError = 0,
    ePurgeListNone = 1,
    ePurgeListFollows = 2,
};

inline constexpr const char* cszUnknownCompressionType = "received unknown compression type";
inline constexpr const char* cszBadResponseCode = "received bad response code";
inline constexpr const char* cszPurgeListError = "Server returned error response to ReadPurgeList request";
inline constexpr const char* cszPurgeListInvalid = "Server returned invalid response to ReadPurgeList request";
inline constexpr const char* cszLoginRejected = "ContentServer rejected client login";

// One caller buffer of a file-blocks request: non-null and non-empty.
struct CRecvBuf {
    uint8_t* m_pu8 = nullptr;
    uint32_t m_uLen = 0;
};
using RecvBufVector = std::vector<CRecvBuf>;

// Total capacity of the buffers (saturating at 4 GiB - 1).
uint32_t RecvBufCapacity(const RecvBufVector& buffers) noexcept;
// Blocks to ask for: the capacity divided by 32768, rounded up.
uint32_t BlocksForCapacity(uint32_t uCapacity) noexcept;

// The blocks of one file-blocks reply as they arrived, before they are
// inflated: lets one thread receive while another inflates, checks and
// writes. The storage is kept between replies, so a reused object does not
// allocate once it has seen its largest reply.
struct CRawFileBlocks {
    uint32_t uCompressionType = 0;
    std::vector<uint8_t> bytes;    // the blocks back to back (only uBytesUsed count)
    uint32_t uBytesUsed = 0;
    std::vector<uint32_t> sizes;   // the size of each block, in order

    void Clear() noexcept {
        uBytesUsed = 0;
        sizes.clear();
    }
    // Room for n more bytes; returns where they go.
    uint8_t* Append(uint32_t n);
};

// Inflates (type 1) or copies the blocks of a reply into the buffers in
// order; once all buffers are full the rest is dropped. A type 1 block must
// inflate to at most 32768 bytes (else common::CCompressionException).
// scratch: reused room for a block that does not fit the buffer it starts
// in; blocks that fit are inflated in place.
void DeliverFileBlocks(const CRawFileBlocks& raw, const RecvBufVector& buffers, uint32_t& uBytesDelivered,
                       CZlibBlockInflater& inflater, std::vector<uint8_t>& scratch);

// Where reply bytes come from.
class ISessionByteSource {
public:
    virtual ~ISessionByteSource() = default;
    // Exactly n bytes into p, or throws.
    virtual void ReadExactly(void* p, uint32_t n) = 0;
};

// A source over bytes in memory; running out is CServerProtocolException.
class CMemoryByteSource : public ISessionByteSource {
public:
    CMemoryByteSource(const uint8_t* pData, size_t uSize) noexcept : m_pData(pData), m_uSize(uSize) {}
    void ReadExactly(void* p, uint32_t n) override;
    size_t Remaining() const noexcept { return m_uSize - m_uPos; }

private:
    const uint8_t* m_pData;
    size_t m_uSize;
    size_t m_uPos = 0;
};

class CSessionReplyReader {
public:
    // hServerSession: the handle every command reply and chunk must echo.
    CSessionReplyReader(ISessionByteSource& source, uint32_t hServerSession)
        : m_Source(source), m_hServerSession(hServerSession) {}

    // --- handshake ---
    // CUnacceptableProtocolVersionException when refused.
    void ReadVersionReply();
    // CException cszLoginRejected unless the answer is 1; then the text.
    std::string ReadLoginReply();
    // CSessionLoginFailedException for a result other than 0. Reports a
    // client handle other than 0 or 0x80000000.
    void ReadOpenStorageReply(uint32_t* phServerSession, uint32_t* puManifestFingerprint);

    // --- commands on an open session ---
    // Logout reply: reports a response other than 0.
    void ReadLogoutReply();
    // Commands 4 and 6: out is replaced by the data.
    void ReadBulkReply(common::CMallocedBlock& out);
    // Command 5: out is left as it was for code 1, replaced for code 2.
    void ReadPurgeListReply(common::CMallocedBlock& out);
    // Command 7: the header, then the blocks scattered into buffers.
    // uBlocksRequested bounds the announced number of blocks.
    void ReadFileBlocksReply(uint32_t uBlocksRequested, const RecvBufVector& buffers, uint32_t& uBytesDelivered,
                             uint32_t* puCompressedBytesReceived);
    // Command 7 without inflating: the same checks, in the same order, and
    // the blocks as they arrived into out (cleared first).
    void ReadFileBlocksReplyRaw(uint32_t uBlocksRequested, CRawFileBlocks& out);

private:
    uint8_t ReadU8();
    uint16_t ReadU16();
    uint32_t ReadU32();
    // u32 session (checked), u32 message id.
    void ReadSessionAndMessageId();
    // Chunks until uTotal bytes are in pOut (at least one chunk header).
    void ReadChunks(uint8_t* pOut, uint32_t uTotal);
    // One file block appended to out.
    void ReadCompressedBlock(CRawFileBlocks& out);

    ISessionByteSource& m_Source;
    uint32_t m_hServerSession;
    CRawFileBlocks m_Raw;                // grows to the largest reply seen
    std::vector<uint8_t> m_Decompressed;  // room for one inflated block
    CZlibBlockInflater m_Inflater;
};

}  // namespace CSClient
}  // namespace Varn
