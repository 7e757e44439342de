// The compressed ('C') form of a blob image: a zlib stream of the plaintext
// behind a 20-byte header (layout at CMultiFieldBlob.h and the
// cuOffCompressed* constants of BlobImageLayout.h).
//
// DecodeZLibImage checks the header, caps the declared plaintext by what the
// stream can expand to before allocating, inflates, and checks that the
// result is a plaintext image of exactly the declared size and spare. It
// returns that image, owned, with its spare raised to the frame's minimum and
// zeroed; *puLevel receives the level the image was written at.
//
// EncodeZLibImage compresses the first `size` bytes of a plaintext image at
// uLevel (1..9) and returns the owned compressed image, or an empty buffer
// when that would not be smaller than the plaintext (which is then the
// output form).
//
// Both are pure functions over their arguments: thread-safe, no state kept.
// Errors: CInvalidSerializedBlobException ("Bad CompressedBlob header #1..#3",
// "Corrupt decompressed BlobHeader"), CPreprocessingFailedException ("ZLib
// decompression failed", "ZLib compression failed"),
// CUnableToGrowBlobException past 4 GiB - 1, CRuntimeError when memory runs
// out. Nothing is allocated that outlives a throw.
#pragma once

#include <cstdint>

#include "blob/BlobPreprocessedFrame.h"
#include "blob/CBlobBuffer.h"

namespace common {

CBlobBuffer DecodeZLibImage(const TPreprocessedImage& image, uint16_t* puLevel);
CBlobBuffer EncodeZLibImage(const uint8_t* pPlaintext, uint16_t uLevel);

}  // namespace common
