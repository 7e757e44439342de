// A content server's reply to a file-blocks request, made one block at a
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
// Test faults (CFileBlocksOptions): announce another type and send raw;
// stall after half of the first block; flip the last byte of the first block
// sent on the connection (shared flag, cleared once done; with type 1 that
// is a byte of the stream's Adler-32 check value, so inflating fails).
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CReplyQueue.h"

namespace netd {

class CBlockCompressor;

struct CFileBlocksOptions {
    std::optional<uint32_t> announcedType;  // announce this type, send the blocks raw
    bool bStallHalfway = false;
    std::shared_ptr<bool> pCorruptPending;  // may be null
};

class CFileBlocksReply : public IReplyGenerator {
public:
    static constexpr uint32_t cuTypeRaw = 0;
    static constexpr uint32_t cuTypeZlib = 1;

    // The compressor must outlive the reply. logPrefix starts the summary,
    // which adds " blocks=N type=T bytes=B" (B: bytes of the whole reply).
    CFileBlocksReply(CBlockCompressor& compressor, std::string path, uint32_t uHandle, uint32_t uMessageId,
                     uint32_t uFirstBlock, uint32_t uBlocks, CFileBlocksOptions options, std::string logPrefix);

    EResult Produce(std::vector<uint8_t>& piece) override;
    std::string Summary() const override;

private:
    // Opens the file and works out the block count; writes nothing.
    void Start();
    // Appends block header, chunk header and the next block; with bDecide
    // (the first block) also chooses the type.
    void AppendBlock(std::vector<uint8_t>& piece, bool bDecide);

    CBlockCompressor& m_Compressor;
    std::string m_Path;
    uint32_t m_uHandle;
    uint32_t m_uMessageId;
    uint32_t m_uFirstBlock;
    uint32_t m_uAsked;
    CFileBlocksOptions m_Options;
    std::string m_LogPrefix;

    std::ifstream m_File;
    bool m_bStarted = false;
    uint64_t m_u64FileSize = 0;
    uint32_t m_uCount = 0;  // blocks in the reply
    uint32_t m_uDone = 0;   // blocks made
    uint32_t m_uType = cuTypeZlib;
    uint64_t m_u64Bytes = 0;
};

}  // namespace netd
