// Inflates one whole zlib stream from memory into memory: the block of a
// file-blocks reply, the chunk of a package. Both are small (at most a few
// tens of KiB) and arrive whole, so the whole-buffer decoder of libdeflate
// fits them and runs about twice as fast as zlib's streaming inflate; the
// bytes accepted and produced are the same as zlib's uncompress().
//
// Results use zlib's codes so that messages stay as they were: Z_OK, or
// Z_DATA_ERROR for a damaged or incomplete stream, Z_BUF_ERROR when the
// output does not fit. Bytes after the end of the stream are ignored, as
// uncompress() does.
//
// One object per thread: the decoder, made at the first call, holds state
// between calls.
#pragma once

#include <cstddef>

struct libdeflate_decompressor;

namespace Varn {

class CZlibBlockInflater {
public:
    CZlibBlockInflater();
    ~CZlibBlockInflater();
    CZlibBlockInflater(const CZlibBlockInflater&) = delete;
    CZlibBlockInflater& operator=(const CZlibBlockInflater&) = delete;

    // uOutLength: the bytes written, on Z_OK. Z_MEM_ERROR when the decoder
    // cannot be made.
    int Inflate(const void* pIn, size_t uInLength, void* pOut, size_t uOutCapacity, size_t& uOutLength) noexcept;

private:
    libdeflate_decompressor* m_pDecoder = nullptr;
};

}  // namespace Varn
