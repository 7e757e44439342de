// A content server's reply to a file-blocks request, made a few blocks at a
// time as the socket takes it (big-endian integers):
//
//   reply header  u32 session handle, u32 message id, u8 response 0,
//                 u32 number of blocks that follow, u32 compression type
//   per block     u32 session, u32 message id, u32 size of the block as sent,
//                 then the block as one chunk: u32 session, u32 message id,
//                 u32 chunk size (= the block's size), the bytes
//
// The blocks are the file's 32768-byte blocks from the first one asked for,
// as many as asked and the file has (fewer past its end; 0 when the first
// block is past the end). Type 1: each block is one zlib stream; type 0: the
// bytes as they are. The first block of the reply decides: when its zlib
// stream is not smaller than the block, the whole reply goes raw (type 0),
// so already compressed content costs no inflating on the client.
//
// Where the streams come from: the file's block file (CBlockFile.h) when it
// is there and sound, so that serving costs reading and sending only; else
// they are compressed here, as the socket takes them, with the role's
// compressor. A block file found damaged (a bad header, offsets out of
// bounds, a short read) is left for the rest of the reply, which goes on
// with compressed blocks: the reply stays type 1, and the log line says so.
//
// Each piece holds up to cuPieceData bytes of blocks, read in one go into the
// connection's buffer; the headers are made in front of them and the piece
// goes out as spans of that buffer, so no block costs an allocation or a
// copy of its own.
//
// Test faults (CFileBlocksOptions): announce another type and send raw;
// stall after half of the first block; flip the last byte of the first block
// sent on the connection (shared flag, cleared once done; with type 1 that
// is a byte of the stream's Adler-32 check value, so inflating fails).
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "publish/CBlockFile.h"
#include "server/CNetdMetrics.h"
#include "server/CReplyQueue.h"

namespace netd {

class CBlockCompressor;

struct CFileBlocksOptions {
    std::optional<uint32_t> announcedType;  // announce this type, send the blocks raw
    bool bStallHalfway = false;
    std::shared_ptr<bool> pCorruptPending;  // may be null
    CNetdMetrics* pMetrics = nullptr;       // counts the blocks made, by source (may be null)
};

class CFileBlocksReply : public IReplyGenerator {
public:
    static constexpr uint32_t cuTypeRaw = 0;
    static constexpr uint32_t cuTypeZlib = 1;
    // Bytes of blocks per piece (at least one block, whatever its size).
    static constexpr size_t cuPieceData = 128 * 1024;

    // path: the stored file, of u64FileSize bytes; blocksPath: its block
    // file (empty or missing: none). The compressor must outlive the reply.
    // logPrefix starts the summary, which adds " blocks=N type=T bytes=B"
    // (B: bytes of the whole reply) and where the blocks came from.
    CFileBlocksReply(CBlockCompressor& compressor, std::string path, uint64_t u64FileSize, std::string blocksPath,
                     uint32_t uHandle, uint32_t uMessageId, uint32_t uFirstBlock, uint32_t uBlocks,
                     CFileBlocksOptions options, std::string logPrefix);

    EResult Produce(CReplyPiece& piece) override;
    // At level debug: the connection's traffic line sums the replies up.
    std::string Summary() const override;
    ELogLevel SummaryLevel() const override { return ELogLevel::eDebug; }
    uint64_t FileBlocks() const override { return m_uCount; }

private:
    enum class ESource { eStored, eCompressed, eRaw };
    // Most blocks in one piece, and offsets of the block file read at once.
    static constexpr uint32_t cuMaxBlocksPerPiece = 32;
    static constexpr uint32_t cuOffsetWindow = 64;

    // Works out the block count and where the blocks come from.
    void Start();
    // Writes the next blocks of the reply at pData, their sizes into
    // m_Sizes; returns how many. bDecide: the reply's first block, which
    // chooses the type.
    uint32_t FillStored(uint8_t* pData, bool bDecide);
    uint32_t FillCompressed(uint8_t* pData, bool bDecide);
    uint32_t FillRaw(uint8_t* pData);
    // Leaves the block file for the rest of the reply.
    void Damaged(const std::string& why);
    // The stored file, positioned at block uBlock of the file.
    std::ifstream& FileAt(uint64_t u64Block);
    // File bytes of block uBlock of the file.
    size_t RawSizeOf(uint64_t u64Block) const;

    CBlockCompressor& m_Compressor;
    std::string m_Path;
    uint64_t m_u64FileSize;
    std::string m_BlocksPath;
    uint32_t m_uHandle;
    uint32_t m_uMessageId;
    uint32_t m_uFirstBlock;
    uint32_t m_uAsked;
    CFileBlocksOptions m_Options;
    std::string m_LogPrefix;

    bool m_bStarted = false;
    ESource m_eSource = ESource::eCompressed;
    uint32_t m_uCount = 0;  // blocks in the reply
    uint32_t m_uDone = 0;   // blocks made
    uint32_t m_uType = cuTypeZlib;
    uint64_t m_u64Bytes = 0;
    std::string m_Damage;   // why the block file was left
    std::array<uint32_t, cuMaxBlocksPerPiece> m_Sizes{};

    CBlockFile m_Blocks;
    // Offsets of the block file for reply blocks m_uWindowStart to
    // m_uWindowEnd (one more value than blocks).
    std::array<uint64_t, cuOffsetWindow + 1> m_Offsets{};
    uint32_t m_uWindowStart = 0;
    uint32_t m_uWindowEnd = 0;

    std::ifstream m_File;
    uint64_t m_u64FileBlock = UINT64_MAX;  // block of the file m_File is at
};

}  // namespace netd
