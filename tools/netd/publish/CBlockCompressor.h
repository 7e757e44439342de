// Compresses file blocks of the content servers, each into one complete zlib
// stream (what the client inflates with uncompress), with one deflate state
// reset between blocks instead of made anew for each, and a scratch buffer
// for the raw block. One per role: the event loop is single-threaded, and a
// block is compressed whole before the next one starts.
//
// Not thread-safe. Throws common::CRuntimeError when zlib fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace netd {

class CBlockCompressor {
public:
    // Bytes of file content per block.
    static constexpr size_t cuBlockSize = 32768;

    // iLevel: zlib level 0..9 (anything else throws).
    explicit CBlockCompressor(int iLevel);
    ~CBlockCompressor();
    CBlockCompressor(const CBlockCompressor&) = delete;
    CBlockCompressor& operator=(const CBlockCompressor&) = delete;

    // Largest stream Compress makes from uSize bytes.
    static size_t Bound(size_t uSize);
    // Compresses uSize bytes into pOut, which holds at least Bound(uSize)
    // bytes; returns the stream's size.
    size_t Compress(const uint8_t* pIn, size_t uSize, uint8_t* pOut);
    // cuBlockSize bytes for the caller's raw block.
    uint8_t* Scratch() noexcept { return m_Scratch.data(); }

private:
    struct CStream;
    std::unique_ptr<CStream> m_pStream;
    std::vector<uint8_t> m_Scratch;
};

}  // namespace netd
