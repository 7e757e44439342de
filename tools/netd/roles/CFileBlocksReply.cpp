/*
 * Builds a file-blocks reply one piece per Produce call. The first call runs Start, which sizes
 * the reply and picks a source. Each call then fills the piece's data area through FillStored,
 * FillCompressed or FillRaw, which leave the block sizes in m_Sizes, and writes the headers in
 * front of the data. The source can change on the way: the first block may turn the reply raw, and
 * a damaged block file gives way to compressing for the rest.
 */
#include "roles/CFileBlocksReply.h"

#include <algorithm>
#include <cstring>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "publish/CBlockCompressor.h"

namespace netd {

namespace {
constexpr size_t cuReplyHeaderSize = 17;
// Block header and the header of its one chunk.
constexpr size_t cuBlockHeadersSize = 24;
constexpr uint64_t cu64BlockSize = CBlockCompressor::cuBlockSize;
// Raw or freshly compressed blocks per piece.
constexpr uint32_t cuFileBlocksPerPiece = CFileBlocksReply::cuPieceData / cu64BlockSize;
}  // namespace

CFileBlocksReply::CFileBlocksReply(CBlockCompressor& compressor, std::string path, uint64_t u64FileSize,
                                   std::string blocksPath, uint32_t uHandle, uint32_t uMessageId, uint32_t uFirstBlock,
                                   uint32_t uBlocks, CFileBlocksOptions options, std::string logPrefix)
    : m_Compressor(compressor), m_Path(std::move(path)), m_u64FileSize(u64FileSize), m_BlocksPath(std::move(blocksPath)),
      m_uHandle(uHandle), m_uMessageId(uMessageId), m_uFirstBlock(uFirstBlock), m_uAsked(uBlocks),
      m_Options(std::move(options)), m_LogPrefix(std::move(logPrefix)) {}

void CFileBlocksReply::Start() {
    m_bStarted = true;
    const uint32_t uInFile = BlockCountOf(m_u64FileSize);
    // E.g. with 4 blocks in the file, asking 10 from block 2 gives min(10, 2) = 2; a first block
    // of 4 or more gives 0 without the subtraction being made.
    m_uCount = m_uFirstBlock < uInFile ? std::min(m_uAsked, uInFile - m_uFirstBlock) : 0;
    // A test-announced type wins over the block file and over compressing, and the bytes go raw
    // whatever type is announced.
    if (m_Options.announcedType) {
        m_uType = *m_Options.announcedType;
        m_eSource = ESource::eRaw;
    } else if (m_uCount != 0 && !m_BlocksPath.empty()) {
        std::string why;
        // An Open failure with no reason leaves the default compressed source with no damage
        // noted; only a failure with a reason is recorded as damage.
        if (m_Blocks.Open(m_BlocksPath, m_u64FileSize, &why))
            m_eSource = ESource::eStored;
        else if (!why.empty())
            Damaged(why);
    }
}

void CFileBlocksReply::Damaged(const std::string& why) {
    m_Damage = why;
    m_eSource = ESource::eCompressed;
}

size_t CFileBlocksReply::RawSizeOf(uint64_t u64Block) const {
    // Only the file's last block can be short; e.g. a 100000-byte file, block 3: 100000 - 98304 =
    // 1696 bytes.
    return static_cast<size_t>(std::min(cu64BlockSize, m_u64FileSize - u64Block * cu64BlockSize));
}

std::ifstream& CFileBlocksReply::FileAt(uint64_t u64Block) {
    if (!m_File.is_open()) {
        // Unbuffered: blocks are read straight into the piece or the scratch.
        m_File.rdbuf()->pubsetbuf(nullptr, 0);
        m_File.open(m_Path, std::ios::binary);
        if (!m_File) throw common::CRuntimeError("Cannot read " + m_Path);
    }
    // m_u64FileBlock is kept in step with the stream after each read, so consecutive pieces skip
    // the seek; its UINT64_MAX start forces a seek on first use.
    if (m_u64FileBlock != u64Block) {
        if (!m_File.seekg(static_cast<std::streamoff>(u64Block * cu64BlockSize)))
            throw common::CRuntimeError("Cannot read " + m_Path);
        m_u64FileBlock = u64Block;
    }
    return m_File;
}

uint32_t CFileBlocksReply::FillStored(uint8_t* pData, bool bDecide) {
    // Offsets are loaded a window at a time, only when the blocks made have reached the end of the
    // window held.
    if (m_uDone == m_uWindowEnd) {
        const uint32_t uWindow = std::min(cuOffsetWindow, m_uCount - m_uDone);
        if (!m_Blocks.ReadOffsets(m_uFirstBlock + m_uDone, uWindow, m_Offsets.data())) {
            Damaged("offsets out of bounds");
            return FillCompressed(pData, bDecide);
        }
        m_uWindowStart = m_uDone;
        m_uWindowEnd = m_uDone + uWindow;
    }
    // pOffsets[k] and pOffsets[k + 1] bound the stream of block m_uDone + k; the window holds one
    // offset more than blocks, so the last block's end is in it.
    const uint64_t* pOffsets = &m_Offsets[m_uDone - m_uWindowStart];
    const uint64_t u64Block = uint64_t(m_uFirstBlock) + m_uDone;
    // Compares the stored stream's length with the raw size, the same test FillCompressed makes
    // after compressing.
    if (bDecide && pOffsets[1] - pOffsets[0] >= RawSizeOf(u64Block)) {
        // The stored stream does not shrink the first block: raw, as when
        // compressing here.
        m_uType = cuTypeRaw;
        m_eSource = ESource::eRaw;
        return FillRaw(pData);
    }
    uint32_t uBlocks = 1;
    const uint32_t uMost = std::min(cuMaxBlocksPerPiece, m_uWindowEnd - m_uDone);
    while (uBlocks < uMost && pOffsets[uBlocks + 1] - pOffsets[0] <= cuPieceData) ++uBlocks;
    // After a short read the reply switches to compressing, which refills the same pData from the
    // stored file at the same block.
    if (!m_Blocks.Read(pOffsets[0], pData, static_cast<size_t>(pOffsets[uBlocks] - pOffsets[0]))) {
        Damaged("shorter than its offsets");
        return FillCompressed(pData, bDecide);
    }
    for (uint32_t u = 0; u < uBlocks; ++u) m_Sizes[u] = static_cast<uint32_t>(pOffsets[u + 1] - pOffsets[u]);
    return uBlocks;
}

uint32_t CFileBlocksReply::FillCompressed(uint8_t* pData, bool bDecide) {
    // A compressed block can be larger than its input, which is why Produce leaves Bound of a
    // block for each one in the data area.
    const uint32_t uBlocks = std::min(cuFileBlocksPerPiece, m_uCount - m_uDone);
    const uint64_t u64First = uint64_t(m_uFirstBlock) + m_uDone;
    std::ifstream& file = FileAt(u64First);
    size_t uAt = 0;
    for (uint32_t u = 0; u < uBlocks; ++u) {
        const size_t uRaw = RawSizeOf(u64First + u);
        // The raw bytes go into the compressor's scratch, not the piece, so the piece holds only
        // streams unless the first block goes raw.
        uint8_t* pRaw = m_Compressor.Scratch();
        if (!file.read(reinterpret_cast<char*>(pRaw), static_cast<std::streamsize>(uRaw)))
            throw common::CRuntimeError("Cannot read " + m_Path);
        // Each read moves the stream one block on, which keeps m_u64FileBlock in step for FileAt.
        ++m_u64FileBlock;
        size_t uSent = m_Compressor.Compress(pRaw, uRaw, pData + uAt);
        // Only the reply's first block can change the type; the raw copy overwrites the stream
        // written at pData, and the piece then carries just that block, with later pieces made by
        // FillRaw.
        if (bDecide && u == 0 && uSent >= uRaw) {
            m_uType = cuTypeRaw;
            m_eSource = ESource::eRaw;
            std::memcpy(pData, pRaw, uRaw);
            m_Sizes[0] = static_cast<uint32_t>(uRaw);
            return 1;
        }
        m_Sizes[u] = static_cast<uint32_t>(uSent);
        uAt += uSent;
    }
    return uBlocks;
}

uint32_t CFileBlocksReply::FillRaw(uint8_t* pData) {
    const uint32_t uBlocks = std::min(cuFileBlocksPerPiece, m_uCount - m_uDone);
    const uint64_t u64First = uint64_t(m_uFirstBlock) + m_uDone;
    size_t uBytes = 0;
    for (uint32_t u = 0; u < uBlocks; ++u) {
        m_Sizes[u] = static_cast<uint32_t>(RawSizeOf(u64First + u));
        uBytes += m_Sizes[u];
    }
    // The piece's blocks lie back to back in the file, so one read fetches them all.
    if (!FileAt(u64First).read(reinterpret_cast<char*>(pData), static_cast<std::streamsize>(uBytes)))
        throw common::CRuntimeError("Cannot read " + m_Path);
    m_u64FileBlock += uBlocks;
    return uBlocks;
}

IReplyGenerator::EResult CFileBlocksReply::Produce(CReplyPiece& piece) {
    // Start runs on the first Produce, not in the constructor; bFirst also marks where the reply
    // header goes and lets the fill choose the type.
    const bool bFirst = !m_bStarted;
    if (bFirst) Start();
    // Headers first, then the blocks' bytes; the piece sends them interleaved.
    const size_t uHeadersRoom = cuReplyHeaderSize + cuBlockHeadersSize * cuMaxBlocksPerPiece;
    // Room for the larger of the stored-data limit and the worst case of compressing
    // cuFileBlocksPerPiece blocks.
    const size_t uDataRoom = std::max(cuPieceData, cuFileBlocksPerPiece * CBlockCompressor::Bound(cu64BlockSize));
    uint8_t* p = piece.Buffer(uHeadersRoom + uDataRoom);
    uint8_t* pData = p + uHeadersRoom;

    uint32_t uBlocks = 0;
    // With 0 blocks the first piece holds only the reply header.
    if (m_uDone < m_uCount) {
        switch (m_eSource) {
        case ESource::eStored: uBlocks = FillStored(pData, bFirst); break;
        case ESource::eCompressed: uBlocks = FillCompressed(pData, bFirst); break;
        case ESource::eRaw: uBlocks = FillRaw(pData); break;
        }
    }
    size_t uHeader = 0;
    // The reply header is written after filling, because m_uType is only settled once the first
    // block has been looked at.
    if (bFirst) {
        common::StoreBE32(p, m_uHandle);
        common::StoreBE32(p + 4, m_uMessageId);
        p[8] = 0;
        common::StoreBE32(p + 9, m_uCount);
        common::StoreBE32(p + 13, m_uType);
        piece.Send(0, cuReplyHeaderSize);
        uHeader = cuReplyHeaderSize;
    }
    if (uBlocks != 0 && m_Options.pCorruptPending && *m_Options.pCorruptPending) {
        // Flips the last byte of the piece's first block; clearing the shared flag keeps every
        // other reply sharing it from doing the same.
        pData[m_Sizes[0] - 1] ^= 0xFF;
        *m_Options.pCorruptPending = false;
    }
    size_t uAt = uHeadersRoom;
    for (uint32_t u = 0; u < uBlocks; ++u, uHeader += cuBlockHeadersSize) {
        // Writes the 12-byte triple twice, once as the block header and once as the header of its
        // single chunk, both carrying the block's size.
        for (size_t uWord = uHeader; uWord < uHeader + cuBlockHeadersSize; uWord += 12) {
            common::StoreBE32(p + uWord, m_uHandle);
            common::StoreBE32(p + uWord + 4, m_uMessageId);
            common::StoreBE32(p + uWord + 8, m_Sizes[u]);
        }
        // Headers and data sit in separate areas of the buffer, so each block goes out as two
        // spans.
        piece.Send(uHeader, cuBlockHeadersSize);
        piece.Send(uAt, m_Sizes[u]);
        uAt += m_Sizes[u];
    }
    m_uDone += uBlocks;
    // The source is read after filling, so a piece that just switched to raw or compressed is
    // counted under its new source.
    if (uBlocks != 0 && m_Options.pMetrics)
        m_Options.pMetrics->AddFileBlocks(m_eSource == ESource::eStored       ? EBlockSource::eStored
                                          : m_eSource == ESource::eCompressed ? EBlockSource::eCompressed
                                                                              : EBlockSource::eRaw,
                                          uBlocks);
    // E.g. a first block of 20000 bytes is cut to 17 + 24 + 10000 = 10041 bytes; m_uDone already
    // counts the blocks of the cut piece.
    if (bFirst && m_Options.bStallHalfway) {
        // The header, the first block's headers and half of its bytes.
        piece.Truncate(uBlocks == 0 ? cuReplyHeaderSize : cuReplyHeaderSize + cuBlockHeadersSize + m_Sizes[0] / 2);
        m_u64Bytes += piece.Size();
        return EResult::eStall;
    }
    m_u64Bytes += piece.Size();
    return m_uDone == m_uCount ? EResult::eLast : EResult::eMore;
}

std::string CFileBlocksReply::Summary() const {
    std::string summary = m_LogPrefix + " blocks=" + std::to_string(m_uCount) + " type=" + std::to_string(m_uType) +
                          " bytes=" + std::to_string(m_u64Bytes);
    if (m_uCount != 0) {
        // Indexed in ESource's order (eStored, eCompressed, eRaw); the source is named only when
        // the reply has blocks.
        static const char* const s_Sources[] = {"stored", "compressed", "raw"};
        summary += std::string(" source=") + s_Sources[static_cast<int>(m_eSource)];
    }
    if (!m_Damage.empty()) summary += " (block file damaged: " + m_Damage + ")";
    if (m_Options.bStallHalfway) summary += " fault=stall-reply";
    return summary;
}

}  // namespace netd
