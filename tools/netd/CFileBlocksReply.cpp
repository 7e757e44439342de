/*
 * Streams a file-blocks reply one piece per call. The first Produce call opens the file, reserves
 * the reply header, appends the first block and only then fills in the header, because that block
 * settles the type. Each later call appends one more block until the count is reached. The open
 * stream, m_uDone and m_u64Bytes carry the state between calls, and Summary reports the totals.
 */
#include "CFileBlocksReply.h"

#include <algorithm>
#include <cstring>

#include "CBlockCompressor.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace netd {

namespace {
// The header fields sit at offsets 0, 4, 8, 9 and 13: handle, message id, response byte, count and
// type.
constexpr size_t cuReplyHeaderSize = 17;
// Block header and the header of its one chunk.
constexpr size_t cuBlockHeadersSize = 24;
constexpr uint64_t cu64BlockSize = CBlockCompressor::cuBlockSize;
}  // namespace

CFileBlocksReply::CFileBlocksReply(CBlockCompressor& compressor, std::string path, uint32_t uHandle,
                                   uint32_t uMessageId, uint32_t uFirstBlock, uint32_t uBlocks,
                                   CFileBlocksOptions options, std::string logPrefix)
    : m_Compressor(compressor), m_Path(std::move(path)), m_uHandle(uHandle), m_uMessageId(uMessageId),
      m_uFirstBlock(uFirstBlock), m_uAsked(uBlocks), m_Options(std::move(options)), m_LogPrefix(std::move(logPrefix)) {}

void CFileBlocksReply::Start() {
    m_bStarted = true;
    // Unbuffered: blocks are read straight into the piece or the scratch.
    m_File.rdbuf()->pubsetbuf(nullptr, 0);
    m_File.open(m_Path, std::ios::binary);
    if (!m_File || !m_File.seekg(0, std::ios::end)) throw common::CRuntimeError("Cannot read " + m_Path);
    m_u64FileSize = static_cast<uint64_t>(m_File.tellg());
    // The file's block count is rounded up, so a 40000-byte file has 2 blocks.
    const uint64_t u64InFile = (m_u64FileSize + cu64BlockSize - 1) / cu64BlockSize;
    // A first block past the end gives 0; otherwise the ask is cut to the blocks left. For
    // example, first block 1 of 2 with 5 asked gives 1.
    m_uCount = m_uFirstBlock < u64InFile ? static_cast<uint32_t>(std::min<uint64_t>(m_uAsked, u64InFile - m_uFirstBlock)) : 0;
    // With no blocks to send nothing is read, so no seek is made.
    if (m_uCount != 0 && !m_File.seekg(static_cast<std::streamoff>(m_uFirstBlock * cu64BlockSize)))
        throw common::CRuntimeError("Cannot read " + m_Path);
    if (m_Options.announcedType) m_uType = *m_Options.announcedType;
}

void CFileBlocksReply::AppendBlock(std::vector<uint8_t>& piece, bool bDecide) {
    const uint64_t u64Offset = (uint64_t(m_uFirstBlock) + m_uDone) * cu64BlockSize;
    // Only the last block can be short: at offset 32768 of a 40000-byte file it holds 7232 bytes.
    const size_t uRaw = static_cast<size_t>(std::min(cu64BlockSize, m_u64FileSize - u64Offset));
    const size_t uAt = piece.size();
    const size_t uData = uAt + cuBlockHeadersSize;
    size_t uSent = uRaw;
    // Only this path reads into the scratch. With an announced type, or after a raw decision, the
    // block is read straight into the piece.
    if (!m_Options.announcedType && m_uType == cuTypeZlib) {
        uint8_t* pRaw = m_Compressor.Scratch();
        if (!m_File.read(reinterpret_cast<char*>(pRaw), static_cast<std::streamsize>(uRaw)))
            throw common::CRuntimeError("Cannot read " + m_Path);
        piece.resize(uData + CBlockCompressor::Bound(uRaw));
        uSent = m_Compressor.Compress(pRaw, uRaw, &piece[uData]);
        // Only the first block can switch the reply to raw; later blocks stay zlib even when their
        // stream is larger than the block.
        if (bDecide && uSent >= uRaw) {
            m_uType = cuTypeRaw;
            std::memcpy(&piece[uData], pRaw, uRaw);
            uSent = uRaw;
        }
        piece.resize(uData + uSent);
    } else {
        piece.resize(uData + uRaw);
        if (!m_File.read(reinterpret_cast<char*>(&piece[uData]), static_cast<std::streamsize>(uRaw)))
            throw common::CRuntimeError("Cannot read " + m_Path);
    }
    if (m_Options.pCorruptPending && *m_Options.pCorruptPending && uSent != 0) {
        piece[uData + uSent - 1] ^= 0xFF;
        *m_Options.pCorruptPending = false;
    }
    // The block header and the chunk header are two identical 12-byte records.
    for (size_t uHeader = uAt; uHeader < uData; uHeader += 12) {
        common::StoreBE32(&piece[uHeader], m_uHandle);
        common::StoreBE32(&piece[uHeader + 4], m_uMessageId);
        common::StoreBE32(&piece[uHeader + 8], static_cast<uint32_t>(uSent));
    }
    ++m_uDone;
}

IReplyGenerator::EResult CFileBlocksReply::Produce(std::vector<uint8_t>& piece) {
    const bool bFirst = !m_bStarted;
    if (bFirst) {
        Start();
        piece.resize(cuReplyHeaderSize);
    }
    // With a count of 0, the first piece is the header alone and the call returns eLast.
    if (m_uDone < m_uCount) AppendBlock(piece, bFirst);
    // The header is written after the first block, once m_uType is final.
    if (bFirst) {
        common::StoreBE32(&piece[0], m_uHandle);
        common::StoreBE32(&piece[4], m_uMessageId);
        piece[8] = 0;
        common::StoreBE32(&piece[9], m_uCount);
        common::StoreBE32(&piece[13], m_uType);
        if (m_Options.bStallHalfway) {
            // The header, the first block's headers and half of its bytes.
            if (piece.size() > cuReplyHeaderSize)
                piece.resize(cuReplyHeaderSize + cuBlockHeadersSize + (piece.size() - cuReplyHeaderSize - cuBlockHeadersSize) / 2);
            m_u64Bytes += piece.size();
            return EResult::eStall;
        }
    }
    m_u64Bytes += piece.size();
    // m_uDone advances one block per call, so a reply of N blocks takes N calls.
    return m_uDone == m_uCount ? EResult::eLast : EResult::eMore;
}

std::string CFileBlocksReply::Summary() const {
    return m_LogPrefix + " blocks=" + std::to_string(m_uCount) + " type=" + std::to_string(m_uType) +
           " bytes=" + std::to_string(m_u64Bytes) + (m_Options.bStallHalfway ? " fault=stall-reply" : "");
}

}  // namespace netd
