/*
 * Wraps libdeflate's whole-buffer zlib decoder so that it returns zlib's codes. The decoder is
 * allocated on the first Inflate call, reused by later calls and freed by the destructor.
 */
#include "formats/CZlibBlockInflater.h"

#include <libdeflate.h>
#include <zlib.h>

namespace Varn {

CZlibBlockInflater::CZlibBlockInflater() = default;

CZlibBlockInflater::~CZlibBlockInflater() { libdeflate_free_decompressor(m_pDecoder); }

int CZlibBlockInflater::Inflate(const void* pIn, size_t uInLength, void* pOut, size_t uOutCapacity,
                                size_t& uOutLength) noexcept {
    uOutLength = 0;
    // If allocation fails, the pointer stays null, so the next call tries again.
    if (m_pDecoder == nullptr && (m_pDecoder = libdeflate_alloc_decompressor()) == nullptr) return Z_MEM_ERROR;
    // With the consumed count asked for, input after the stream is allowed.
    size_t uConsumed = 0;
    switch (libdeflate_zlib_decompress_ex(m_pDecoder, pIn, uInLength, pOut, uOutCapacity, &uConsumed, &uOutLength)) {
    case LIBDEFLATE_SUCCESS:
        return Z_OK;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Z_BUF_ERROR;
    default:
        return Z_DATA_ERROR;
    }
}

}  // namespace Varn
