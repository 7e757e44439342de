/*
 * Parses content-server replies field by field from an ISessionByteSource, reading big-endian
 * integers and bounding every length before anything is allocated or written. Each command reply
 * starts with ReadSessionAndMessageId, which only reports a mismatched session handle. Bulk,
 * purge-list and file-block data then arrive through ReadChunks, which fills a preallocated output
 * until its total is reached. File blocks take two steps: ReadFileBlocksReplyRaw stores the
 * compressed blocks back to back in a CRawFileBlocks, and DeliverFileBlocks then inflates or
 * copies them into the caller's buffers. The reader keeps that raw store, a scratch buffer and the
 * inflater between calls.
 */
#include "session/CSessionReplyReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "session/ContentServerExceptions.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"

namespace Varn {
namespace CSClient {

namespace {

constexpr const char* cszSource = "CSClient";

// Reply of the logout command: response 0 is success.
constexpr uint8_t cuCommandSucceeded = 0;

}  // namespace

// Sums in 64 bits so that many large buffers cannot wrap, then clamps; for example, two buffers of
// 3 GiB give 4294967295.
uint32_t RecvBufCapacity(const RecvBufVector& buffers) noexcept {
    uint64_t u64Total = 0;
    for (const CRecvBuf& b : buffers) u64Total += b.m_uLen;
    return static_cast<uint32_t>(std::min<uint64_t>(u64Total, UINT32_MAX));
}

// Rounds up without adding to the capacity before dividing, so values near UINT32_MAX cannot
// overflow: 32768 gives 1, 32769 gives 2, and 0 gives 0.
uint32_t BlocksForCapacity(uint32_t uCapacity) noexcept {
    return uCapacity / cuCompressionBlkSize + (uCapacity % cuCompressionBlkSize != 0 ? 1 : 0);
}

void CMemoryByteSource::ReadExactly(void* p, uint32_t n) {
    // Compares against the bytes remaining rather than computing m_uPos + n, so the check itself
    // cannot overflow; on failure the position is left unchanged.
    if (n > m_uSize - m_uPos) throw CServerProtocolException("reply ends early");
    if (n != 0) std::memcpy(p, m_pData + m_uPos, n);
    m_uPos += n;
}

uint8_t CSessionReplyReader::ReadU8() {
    uint8_t u = 0;
    m_Source.ReadExactly(&u, 1);
    return u;
}

uint16_t CSessionReplyReader::ReadU16() {
    uint8_t a[2];
    m_Source.ReadExactly(a, 2);
    return common::LoadBE16(a);
}

uint32_t CSessionReplyReader::ReadU32() {
    uint8_t a[4];
    m_Source.ReadExactly(a, 4);
    return common::LoadBE32(a);
}

// Only the first four bytes (the session handle) are compared; the message id in bytes 4 to 7 is
// consumed and ignored.
void CSessionReplyReader::ReadSessionAndMessageId() {
    uint8_t a[8];
    m_Source.ReadExactly(a, 8);
    const uint32_t hServerSession = common::LoadBE32(a);
    // A server that echoes another handle is noted, not refused.
    if (hServerSession != m_hServerSession)
        common::DebugAssert("hServerSession == m_pImpl->m_hServerSession", cszSource, __LINE__);
}

void CSessionReplyReader::ReadVersionReply() {
    // Any nonzero byte counts as accepted.
    if (ReadU8() == 0) throw CUnacceptableProtocolVersionException();
}

std::string CSessionReplyReader::ReadLoginReply() {
    // Only the value 1 is success; the text length is a u16, so at most 65535 bytes are allocated
    // for it.
    if (ReadU8() != 1) throw CException(cszLoginRejected);
    const uint16_t uLength = ReadU16();
    std::string text(uLength, '\0');
    m_Source.ReadExactly(text.data(), uLength);
    return text;
}

// The 9-byte head (client handle, message id, result) is read in one call so the result byte a[8]
// is checked before anything else is read; on failure both outputs are left untouched.
void CSessionReplyReader::ReadOpenStorageReply(uint32_t* phServerSession, uint32_t* puManifestFingerprint) {
    uint8_t a[9];
    m_Source.ReadExactly(a, sizeof a);
    const uint32_t hClientSession = common::LoadBE32(a);
    if (a[8] != 0) throw CSessionLoginFailedException();
    uint8_t b[8];
    m_Source.ReadExactly(b, sizeof b);
    *phServerSession = common::LoadBE32(b);
    *puManifestFingerprint = common::LoadBE32(b + 4);
    // Masking off the top bit lets only 0 and 0x80000000 pass; any other handle is only reported,
    // after the outputs have already been written.
    if ((hClientSession & 0x7FFFFFFF) != 0) common::DebugAssert("(hClientSession & 0x7FFFFFFF) == 0", cszSource, __LINE__);
}

void CSessionReplyReader::ReadLogoutReply() {
    ReadSessionAndMessageId();
    const uint8_t uResponse = ReadU8();
    if (uResponse != cuCommandSucceeded)
        common::DebugAssert("uResponse == SessionLogoutCommand::cuCommandSucceeded", cszSource, __LINE__);
}

// A do-while loop, so a zero total still reads one chunk header, and that header must announce 0
// bytes. Example: uTotal 10 with chunks of 4 and 6 ends after two headers; a chunk of 7 after the
// 4 throws, because only 6 bytes remain.
void CSessionReplyReader::ReadChunks(uint8_t* pOut, uint32_t uTotal) {
    uint32_t uDone = 0;
    do {
        ReadSessionAndMessageId();
        const uint32_t uChunk = ReadU32();
        // uTotal - uDone cannot underflow, because uDone only grows by chunk sizes that passed
        // this check.
        if (uChunk > uTotal - uDone)
            throw CServerProtocolException("chunk of " + std::to_string(uChunk) + " bytes where " +
                                           std::to_string(uTotal - uDone) + " remain");
        // Every chunk but the one of an empty reply carries data: endless
        // empty chunks would keep a reply going for ever.
        if (uChunk == 0 && uDone < uTotal)
            throw CServerProtocolException("empty chunk where " + std::to_string(uTotal - uDone) + " bytes remain");
        m_Source.ReadExactly(pOut + uDone, uChunk);
        uDone += uChunk;
    } while (uDone < uTotal);
}

// The total is checked before CMallocedBlock allocates, and out is assigned only after every chunk
// has arrived, so a failed read leaves out as it was.
void CSessionReplyReader::ReadBulkReply(common::CMallocedBlock& out) {
    ReadSessionAndMessageId();
    ReadU8();  // response: not examined
    const uint32_t uTotal = ReadU32();
    if (uTotal > cuMaxBulkReplySize)
        throw CServerProtocolException("reply size " + std::to_string(uTotal) + " above the limit of " +
                                       std::to_string(cuMaxBulkReplySize));
    common::CMallocedBlock data(uTotal);
    ReadChunks(data.Get(), uTotal);
    out = std::move(data);
}

void CSessionReplyReader::ReadPurgeListReply(common::CMallocedBlock& out) {
    ReadSessionAndMessageId();
    const uint8_t uCode = ReadU8();
    const uint32_t uCount = ReadU32();
    // The item count is read before the code is judged, so error and none replies consume it as
    // well.
    switch (uCode) {
    case ePurgeListError:
        throw CException(cszPurgeListError);
    case ePurgeListNone:
        return;
    case ePurgeListFollows:
        break;
    default:
        throw CException(cszPurgeListInvalid);
    }
    // The limit of 16 M items keeps uCount * 4 (at most 64 MiB) within 32 bits for the chunk total
    // below.
    if (uCount > cuMaxPurgeListItems)
        throw CServerProtocolException("purge list of " + std::to_string(uCount) + " items above the limit of " +
                                       std::to_string(cuMaxPurgeListItems));
    // The file ids stay in the byte order they arrive in.
    common::CMallocedBlock data(size_t(uCount) * 4);
    ReadChunks(data.Get(), uCount * 4);
    out = std::move(data);
}

// Grows only when the spare room is too small, and then to exactly uBytesUsed + n, so a reply
// smaller than an earlier one reuses the storage. The returned pointer is valid only until the
// next Append, because resize may move the vector.
uint8_t* CRawFileBlocks::Append(uint32_t n) {
    if (bytes.size() - uBytesUsed < n) bytes.resize(size_t(uBytesUsed) + n);
    uint8_t* p = bytes.data() + uBytesUsed;
    uBytesUsed += n;
    return p;
}

// Walks the blocks in arrival order while holding a cursor (uBuf, uOffsetInBuf) into the caller's
// buffers; uCapacity tells when everything the buffers can hold has been delivered.
void DeliverFileBlocks(const CRawFileBlocks& raw, const RecvBufVector& buffers, uint32_t& uBytesDelivered,
                       CZlibBlockInflater& inflater, std::vector<uint8_t>& scratch) {
    uBytesDelivered = 0;
    const uint32_t uCapacity = RecvBufCapacity(buffers);
    size_t uBuf = 0;
    uint32_t uOffsetInBuf = 0;
    const uint8_t* pBlock = raw.bytes.data();
    for (const uint32_t uSize : raw.sizes) {
        const uint8_t* pBytes = pBlock;
        uint32_t uBytes = uSize;
        pBlock += uSize;
        if (raw.uCompressionType == cuCompressionTypeZlib) {
            size_t uOut = 0;
            // A whole block fits where it starts: inflate it there.
            if (uBuf < buffers.size() && buffers[uBuf].m_pu8 != nullptr &&
                buffers[uBuf].m_uLen - uOffsetInBuf >= cuCompressionBlkSize) {
                const CRecvBuf& b = buffers[uBuf];
                if (inflater.Inflate(pBytes, uSize, b.m_pu8 + uOffsetInBuf, cuCompressionBlkSize, uOut) != Z_OK)
                    throw common::CCompressionException();
                uOffsetInBuf += uint32_t(uOut);
                uBytesDelivered += uint32_t(uOut);
                // The cursor moves to the next buffer only when this one is exactly full; if
                // inflation stopped short of the end, the next block continues in the same buffer.
                if (uOffsetInBuf == b.m_uLen && uBytesDelivered < uCapacity) {
                    ++uBuf;
                    uOffsetInBuf = 0;
                }
                continue;
            }
            // The scratch buffer is sized once and kept, so only the first block that misses the
            // in-place path allocates.
            if (scratch.size() < cuCompressionBlkSize) scratch.resize(cuCompressionBlkSize);
            if (inflater.Inflate(pBytes, uSize, scratch.data(), cuCompressionBlkSize, uOut) != Z_OK)
                throw common::CCompressionException();
            pBytes = scratch.data();
            uBytes = uint32_t(uOut);
        }
        // Scatter into the caller's buffers in order; once all are full the
        // rest of the block is dropped.
        while (uBytes > 0 && uBuf < buffers.size()) {
            const CRecvBuf& b = buffers[uBuf];
            const uint32_t uCopy = std::min(uBytes, b.m_uLen - uOffsetInBuf);
            if (uCopy != 0 && b.m_pu8 != nullptr) std::memcpy(b.m_pu8 + uOffsetInBuf, pBytes, uCopy);
            uOffsetInBuf += uCopy;
            pBytes += uCopy;
            uBytes -= uCopy;
            uBytesDelivered += uCopy;
            if (uOffsetInBuf == b.m_uLen) {
                // Once the bytes delivered reach the total capacity, the cursor is parked past the
                // last buffer, so the loop condition drops every later block.
                if (uBytesDelivered >= uCapacity) {
                    uBuf = buffers.size();
                    break;
                }
                ++uBuf;
                uOffsetInBuf = 0;
            }
        }
    }
}

void CSessionReplyReader::ReadCompressedBlock(CRawFileBlocks& out) {
    ReadSessionAndMessageId();
    const uint32_t uSizeOfNextCompressedBlock = ReadU32();
    // The size is checked against the hard limit before Append grows the store, so one block adds
    // at most 1 MiB to it.
    if (uSizeOfNextCompressedBlock > cuMaxCompressedBlockSize)
        throw CServerProtocolException("block of " + std::to_string(uSizeOfNextCompressedBlock) + " bytes");
    // Up to the hard limit a larger block than usual is only noted: it is
    // received whole and still inflates to at most one block.
    if (uSizeOfNextCompressedBlock > cuNormalMaxCompressedBlockSize)
        common::DebugAssert("uSizeOfNextCompressedBlock <= (2*cuCompressionBlkSize)", cszSource, __LINE__);
    // Append reserves the room and ReadChunks fills it; the size is pushed only after the bytes
    // have arrived, so sizes never lists a block that failed partway.
    ReadChunks(out.Append(uSizeOfNextCompressedBlock), uSizeOfNextCompressedBlock);
    out.sizes.push_back(uSizeOfNextCompressedBlock);
}

void CSessionReplyReader::ReadFileBlocksReplyRaw(uint32_t uBlocksRequested, CRawFileBlocks& out) {
    out.Clear();
    ReadSessionAndMessageId();
    const uint8_t uResponse = ReadU8();
    const uint32_t uNumBlocks = ReadU32();
    const uint32_t uCompressionType = ReadU32();
    // The type is looked at before the response code.
    if (uCompressionType >= cuFirstUnknownCompressionType)
        throw common::CRuntimeError(cszUnknownCompressionType, common::cStaticText);
    if (uResponse != 0) throw common::CRuntimeError(cszBadResponseCode, common::cStaticText);
    // With this check, the whole reply is bounded by uBlocksRequested times the 1 MiB block limit
    // before any block is read.
    if (uNumBlocks > uBlocksRequested)
        throw CServerProtocolException(std::to_string(uNumBlocks) + " blocks where " +
                                       std::to_string(uBlocksRequested) + " were asked for");
    out.uCompressionType = uCompressionType;
    for (uint32_t uBlock = 0; uBlock < uNumBlocks; ++uBlock) ReadCompressedBlock(out);
}

// m_Raw and m_Decompressed persist across calls, so repeated replies reuse their storage; the
// count of compressed bytes stays 0 if reading throws.
void CSessionReplyReader::ReadFileBlocksReply(uint32_t uBlocksRequested, const RecvBufVector& buffers,
                                              uint32_t& uBytesDelivered, uint32_t* puCompressedBytesReceived) {
    uBytesDelivered = 0;
    if (puCompressedBytesReceived != nullptr) *puCompressedBytesReceived = 0;
    // A null or empty buffer is only reported here; during delivery, a null buffer is never
    // inflated or copied into.
    for (const CRecvBuf& b : buffers) {
        if (b.m_pu8 == nullptr || b.m_uLen == 0)
            common::DebugAssert("RecvBufVector[i].m_pu8 && RecvBufVector[i].m_uLen", cszSource, __LINE__);
    }
    ReadFileBlocksReplyRaw(uBlocksRequested, m_Raw);
    DeliverFileBlocks(m_Raw, buffers, uBytesDelivered, m_Inflater, m_Decompressed);
    if (puCompressedBytesReceived != nullptr) *puCompressedBytesReceived = m_Raw.uBytesUsed;
}

}  // namespace CSClient
}  // namespace Varn
