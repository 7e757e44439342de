/*
 * Produces one chunk per call until the byte count given at construction is used up. The first
 * call also copies the session's reply header in front and opens the file; later calls add only
 * the 12-byte chunk header and the next bytes from the stream's position.
 */
#include "roles/CChunkedFileReply.h"

#include <algorithm>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace netd {

CChunkedFileReply::CChunkedFileReply(std::vector<uint8_t> header, std::string path, uint32_t u32Total,
                                     uint32_t uHandle, uint32_t uMessageId, std::string summary)
    : m_Header(std::move(header)), m_Path(std::move(path)), m_u32Left(u32Total), m_uHandle(uHandle),
      m_uMessageId(uMessageId), m_Summary(std::move(summary)) {}

IReplyGenerator::EResult CChunkedFileReply::Produce(CReplyPiece& piece) {
    // E.g. 70000 bytes give chunks of 32768, 32768 and 4464, returning eMore, eMore, eLast; 0
    // bytes give one empty chunk and eLast at once.
    const uint32_t uChunk = std::min(m_u32Left, cuChunkSize);
    const size_t uHeader = m_Header.size();
    uint8_t* p = piece.Buffer(uHeader + 12 + uChunk);
    if (uHeader != 0) {
        std::copy(m_Header.begin(), m_Header.end(), p);
        // Emptying the header means later calls put nothing in front of the chunk header and skip
        // the open.
        m_Header = {};
        if (m_u32Left != 0) {
            // Unbuffered: the piece is the only copy of the file's bytes.
            m_File.rdbuf()->pubsetbuf(nullptr, 0);
            m_File.open(m_Path, std::ios::binary);
            if (!m_File) throw common::CRuntimeError("Cannot read " + m_Path);
        }
    }
    common::StoreBE32(p + uHeader, m_uHandle);
    common::StoreBE32(p + uHeader + 4, m_uMessageId);
    common::StoreBE32(p + uHeader + 8, uChunk);
    if (uChunk != 0 && !m_File.read(reinterpret_cast<char*>(p + uHeader + 12), uChunk))
        throw common::CRuntimeError("Cannot read " + m_Path);
    piece.Send(0, uHeader + 12 + uChunk);
    m_u32Left -= uChunk;
    return m_u32Left == 0 ? EResult::eLast : EResult::eMore;
}

}  // namespace netd
