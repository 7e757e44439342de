/*
 * Converts blob images to and from the zlib-compressed form. Decoding first validates the outer
 * header. It then bounds the declared plaintext by the stream length before allocating anything
 * and inflates into a zero-filled buffer of plaintext plus spare. Last, it requires the inflated
 * image's own header to agree with the outer one. Encoding compresses only the first size bytes,
 * leaving the spare out, and fills the outer header with exactly the fields that decoding reads
 * back.
 */
#include "blob/BlobCompressedForm.h"

#include <zlib.h>

#include "blob/BlobImageLayout.h"
#include "blob/CMultiFieldBlob.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace common {

using Blob = CMultiFieldBlob;

CBlobBuffer DecodeZLibImage(const TPreprocessedImage& image, uint16_t* puLevel) {
    const uint8_t* p = image.pImage;
    if (image.uSpare != 0) ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #1");
    // A size equal to the header size is rejected too, so at least one stream byte follows and
    // uStream below is never zero.
    if (image.uSize <= Blob::cuSizeOfCompressedBlobHeader)
        ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #2");
    uint32_t uPlainSize = LoadLE32(p + cuOffCompressedPlainSize);
    uint32_t uPlainSpare = LoadLE32(p + cuOffCompressedPlainSpare);
    uint16_t uLevel = LoadLE16(p + cuOffCompressedLevel);
    // The sum is taken in 64 bits, so a size of 0xFFFFFFFF plus a spare of 1 reaches the cap
    // comparison instead of wrapping to 0.
    if (uPlainSize < Blob::cuSizeOfBlobHeader || uLevel < 1 || uLevel > 9 || uint64_t(uPlainSize) + uPlainSpare > cuMaxImage)
        ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3");
    uint64_t uStream = image.uSize - Blob::cuSizeOfCompressedBlobHeader;
    // This runs before allocation, so a header that claims a huge plaintext behind a short stream
    // fails without reserving that memory.
    if (uPlainSize > uStream * cuMaxZLibRatio + 64) throw Blob::CPreprocessingFailedException("ZLib decompression failed");
    uint32_t uNewSpare = image.RaisedSpare(uPlainSpare);
    uint64_t uTotal = uint64_t(uPlainSize) + uNewSpare;
    if (uTotal > cuMaxImage) throw Blob::CUnableToGrowBlobException();
    CBlobBuffer plain = CBlobBuffer::AllocateZeroed(uTotal);
    if (!plain) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
    // uOut starts at uPlainSize, so uncompress cannot write into the spare area. A stream that
    // inflates to more makes rc differ from Z_OK, and one that inflates to less leaves uOut
    // smaller.
    uLongf uOut = uPlainSize;
    int rc = ::uncompress(plain.Get(), &uOut, p + Blob::cuSizeOfCompressedBlobHeader, uLong(uStream));
    if (rc != Z_OK || uOut != uPlainSize) throw Blob::CPreprocessingFailedException("ZLib decompression failed");
    const uint8_t* q = plain.Get();
    if (!HasPlaintextHeader(q) || LoadLE32(q + cuOffSize) != uPlainSize || LoadLE32(q + cuOffSpare) != uPlainSpare)
        ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader");
    StoreLE32(plain.Get() + cuOffSpare, uNewSpare);
    *puLevel = uLevel;
    return plain;
}

CBlobBuffer EncodeZLibImage(const uint8_t* pPlaintext, uint16_t uLevel) {
    const uint8_t* p = pPlaintext;
    uint32_t uSize = LoadLE32(p + cuOffSize);
    uint32_t uSpare = LoadLE32(p + cuOffSpare);
    uLong uBound = ::compressBound(uSize);
    CBlobBuffer out = CBlobBuffer::AllocateZeroed(uint64_t(Blob::cuSizeOfCompressedBlobHeader) + uBound);
    if (!out) throw CRuntimeError("CMultiFieldBlob::PreprocessBlob(): realloc() failed", cStaticText);
    uLongf uStream = uBound;
    if (::compress2(out.Get() + Blob::cuSizeOfCompressedBlobHeader, &uStream, p, uSize, uLevel) != Z_OK)
        throw Blob::CPreprocessingFailedException("ZLib compression failed");
    uint64_t uTotal = uint64_t(Blob::cuSizeOfCompressedBlobHeader) + uStream;
    // Only uSize bytes were compressed. For example, if header plus stream came to 1010 bytes for
    // a 1000-byte image, the empty buffer is returned.
    if (uTotal >= uSize) return CBlobBuffer();  // no gain: the plaintext is the output
    uint8_t* q = out.Get();
    q[cuOffFormat] = Blob::cu8BinaryFormatCode;
    q[cuOffCode] = Blob::eZLibCompressed;
    StoreLE32(q + cuOffSize, uint32_t(uTotal));
    StoreLE32(q + cuOffSpare, 0);
    StoreLE32(q + cuOffCompressedPlainSize, uSize);
    StoreLE32(q + cuOffCompressedPlainSpare, uSpare);
    StoreLE16(q + cuOffCompressedLevel, uLevel);
    return out;
}

}  // namespace common
