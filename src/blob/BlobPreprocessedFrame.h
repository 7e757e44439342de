// The frame that the decoders of the compressed and the encrypted image share:
// the outer header as read by the caller, the growth room the plaintext must
// get, and the check that a decoded image starts with a plaintext header.
//
// The layouts themselves are at the constants in BlobImageLayout.h and
// CMultiFieldBlob.h. Plain data and pure functions: thread-safe, nothing
// throws, nothing is owned (pImage stays the caller's).
#pragma once

#include <algorithm>
#include <cstdint>

#include "blob/BlobImageLayout.h"
#include "core/ByteIO.h"

namespace common {

struct TPreprocessedImage {
    const uint8_t* pImage;    // header first; uSize bytes are readable (checked on construction)
    uint32_t uSize;           // header: size of the whole image
    uint32_t uSpare;          // header: spare capacity (0 in a valid preprocessed image)
    uint32_t uMinPlainSpare;  // the plaintext's spare is raised to at least this

    static TPreprocessedImage FromHeader(const uint8_t* p, uint32_t uMinPlainSpare) noexcept {
        return {p, LoadLE32(p + cuOffSize), LoadLE32(p + cuOffSpare), uMinPlainSpare};
    }
    uint32_t RaisedSpare(uint32_t uPlainSpare) const noexcept { return std::max(uPlainSpare, uMinPlainSpare); }
};

// Format code 1 and 'P': what every decoded image must start with.
inline bool HasPlaintextHeader(const uint8_t* p) noexcept {
    return p[cuOffFormat] == CMultiFieldBlob::cu8BinaryFormatCode && p[cuOffCode] == CMultiFieldBlob::ePlaintext;
}

}  // namespace common
