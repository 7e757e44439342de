/*
 * Wraps one zlib deflate state that lives as long as the compressor; Compress resets it and feeds
 * the whole block in one Z_FINISH call, so each block becomes a standalone zlib stream.
 */
#include "publish/CBlockCompressor.h"

#include <zlib.h>

#include "core/CRuntimeError.h"

namespace netd {

struct CBlockCompressor::CStream {
    z_stream z{};
};

// The range test runs before deflateInit, so a level outside 0..9 throws without touching zlib;
// either failure throws from the constructor.
CBlockCompressor::CBlockCompressor(int iLevel) : m_pStream(std::make_unique<CStream>()), m_Scratch(cuBlockSize) {
    if (iLevel < 0 || iLevel > 9 || deflateInit(&m_pStream->z, iLevel) != Z_OK)
        throw common::CRuntimeError("zlib cannot compress at level " + std::to_string(iLevel));
}

CBlockCompressor::~CBlockCompressor() { deflateEnd(&m_pStream->z); }

size_t CBlockCompressor::Bound(size_t uSize) { return compressBound(static_cast<uLong>(uSize)); }

size_t CBlockCompressor::Compress(const uint8_t* pIn, size_t uSize, uint8_t* pOut) {
    z_stream& z = m_pStream->z;
    if (deflateReset(&z) != Z_OK) throw common::CRuntimeError("zlib deflateReset failed", common::cStaticText);
    z.next_in = const_cast<Bytef*>(pIn);
    z.avail_in = static_cast<uInt>(uSize);
    z.next_out = pOut;
    // avail_out is Bound(uSize), the room the caller promised; with that much room one Z_FINISH
    // call ends the stream, so any result but Z_STREAM_END counts as failure.
    z.avail_out = static_cast<uInt>(Bound(uSize));
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw common::CRuntimeError("zlib deflate failed", common::cStaticText);
    return static_cast<size_t>(z.total_out);
}

}  // namespace netd
