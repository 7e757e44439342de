// A content-server reply that carries a whole file in chunks (manifest,
// checksums, purge list): the reply header the session made, then chunks of
// at most cuChunkSize bytes, each u32 session handle, u32 message id, u32
// chunk size (big-endian) and the bytes. A total of 0 still sends one chunk
// header (of size 0), since the client always reads one.
//
// The file is read a chunk at a time as the socket takes the reply.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "server/CReplyQueue.h"

namespace netd {

class CChunkedFileReply : public IReplyGenerator {
public:
    static constexpr uint32_t cuChunkSize = 32768;

    // u32Total bytes of path (ignored when u32Total is 0) follow header.
    CChunkedFileReply(std::vector<uint8_t> header, std::string path, uint32_t u32Total, uint32_t uHandle,
                      uint32_t uMessageId, std::string summary);

    EResult Produce(CReplyPiece& piece) override;
    std::string Summary() const override { return m_Summary; }

private:
    std::vector<uint8_t> m_Header;
    std::string m_Path;
    uint32_t m_u32Left;
    uint32_t m_uHandle;
    uint32_t m_uMessageId;
    std::string m_Summary;
    std::ifstream m_File;
};

}  // namespace netd
