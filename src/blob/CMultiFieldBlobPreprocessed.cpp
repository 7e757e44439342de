// CMultiFieldBlob: decoding and making the compressed (zlib) and encrypted
// (AES-128-CBC with HMAC-SHA1) images.
#include "blob/CMultiFieldBlob.h"

#include <zlib.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blob/BlobImageLayout.h"
#include "blob/BlobRandom.h"
#include "core/ByteIO.h"

namespace common {

namespace {

// Computes HMAC-SHA1 keyed with the first cuAESKeySize bytes of pKey and writes the SHA-1 digest
// into pMac. Decoding and encoding both call it over the same span, from the plaintext-size field
// to the end of the ciphertext, so the two sides agree on what the tag covers.
void ComputeMAC(const uint8_t* pKey, const uint8_t* p, size_t n, uint8_t* pMac) {
    CryptoPP::HMAC<CryptoPP::SHA1> hmac(pKey, CMultiFieldBlob::cuAESKeySize);
    hmac.CalculateDigest(pMac, p, n);
}

}  // namespace

// Turns a compressed or encrypted image into a new plaintext image, choosing the branch by the
// header's code byte and rejecting any other code. On success it records the code, and either the
// zlib level or the key and IV, so that BuildOutputImage can produce the same kind of image again.
// A non-null pDecryptionKey takes precedence over a stored key.
CBlobBuffer CMultiFieldBlob::DecodePreprocessed(const uint8_t* pDecryptionKey) {
    const uint8_t* p = Image();
    uint8_t u8Code = p[cuOffCode];
    uint32_t uSize = LoadLE32(p + cuOffSize);
    uint32_t uSpare = LoadLE32(p + cuOffSpare);
    // uSize bytes from p lie inside the buffer (checked on construction).
    // The private copy of ownership 1 gets room to grow.
    auto RaisedSpare = [this](uint32_t uPlainSpare) {
        // Only the eMakeCopyOfSerializedBlob ownership raises the spare, to at least
        // m_uGrowthReserve; for example, stored spare 16 with reserve 4096 gives 4096, while any
        // other ownership keeps 16.
        return m_eMemoryOwnership == eMakeCopyOfSerializedBlob ? std::max(uPlainSpare, m_uGrowthReserve) : uPlainSpare;
    };
    if (u8Code == eZLibCompressed) {
        if (uSpare != 0) ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #1");
        if (uSize <= cuSizeOfCompressedBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #2");
        uint32_t uPlainSize = LoadLE32(p + cuOffCompressedPlainSize);
        uint32_t uPlainSpare = LoadLE32(p + cuOffCompressedPlainSpare);
        uint16_t uLevel = LoadLE16(p + cuOffCompressedLevel);
        // The level must lie in zlib's 1..9 range, and size plus spare is summed in 64 bits so
        // that two large fields cannot wrap below cuMaxImage.
        if (uPlainSize < cuSizeOfBlobHeader || uLevel < 1 || uLevel > 9 ||
            uint64_t(uPlainSize) + uPlainSpare > cuMaxImage)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3");
        uint64_t uStream = uSize - cuSizeOfCompressedBlobHeader;
        // Rejects a claimed plaintext size larger than the stream could expand to (cuMaxZLibRatio
        // per input byte plus 64) before allocating, so a short stream cannot force a huge
        // allocation.
        if (uPlainSize > uStream * cuMaxZLibRatio + 64) throw CPreprocessingFailedException("ZLib decompression failed");
        uint32_t uNewSpare = RaisedSpare(uPlainSpare);
        uint64_t uTotal = uint64_t(uPlainSize) + uNewSpare;
        if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
        // The buffer is zeroed, so the spare tail past uPlainSize starts as zeros.
        CBlobBuffer plain = CBlobBuffer::AllocateZeroed(uTotal);
        if (!plain) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
        // Capping the output at exactly uPlainSize makes a stream that would expand further fail,
        // and a shorter result is caught by the uOut comparison.
        uLongf uOut = uPlainSize;
        int rc = ::uncompress(plain.Get(), &uOut, p + cuSizeOfCompressedBlobHeader, uLong(uStream));
        if (rc != Z_OK || uOut != uPlainSize) throw CPreprocessingFailedException("ZLib decompression failed");
        const uint8_t* q = plain.Get();
        // The inner header must be a plaintext header whose size and spare equal what the
        // compressed header promised.
        if (q[cuOffFormat] != cu8BinaryFormatCode || q[cuOffCode] != ePlaintext || LoadLE32(q + cuOffSize) != uPlainSize ||
            LoadLE32(q + cuOffSpare) != uPlainSpare)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader");
        // The raised spare is written only after validation, so the returned image's header
        // describes the room actually allocated.
        StoreLE32(plain.Get() + cuOffSpare, uNewSpare);
        m_eAutoPreprocessCode = eZLibCompressed;
        m_u16AutoZLibCompressionLevel = uLevel;
        return plain;
    }
    if (u8Code == eAES128) {
        // An explicitly passed key is used first; otherwise the key kept from an earlier decode or
        // setup is used, and with neither the caller must supply one.
        const uint8_t* pKey = pDecryptionKey != nullptr ? pDecryptionKey : (m_bHaveKey ? m_au8AESKey : nullptr);
        if (pKey == nullptr)
            throw CRequiresDecryptionKeyException("CMultiFieldBlob(pSerialized): No decryption key supplied for encrypted blob");
        if (uSpare != 0) ThrowInvalid("CMultiFieldBlob(pSerialized): Bad EncryptedBlob header");
        // The size must be strictly greater than header plus MAC, which leaves at least one
        // ciphertext byte.
        if (uSize <= cuSizeOfEncryptedBlobHeader + cuSizeOfEncryptionMAC)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Bad AES128 encryption header");
        // As an example, P 100 needs a 112-byte ciphertext, and P 96 also gives 112, because a
        // full 16-byte block of padding is added.
        uint32_t uCipher = uSize - cuSizeOfEncryptedBlobHeader - cuSizeOfEncryptionMAC;
        uint32_t uPlain = LoadLE32(p + cuOffEncryptedPlainSize);
        // The padding is 1..16 bytes, so the ciphertext is P rounded up past
        // the next block boundary.
        if (uPlain < cuSizeOfBlobHeader || uPlain >= uCipher || uCipher % cuAESBlockSize != 0 ||
            uCipher - uPlain > cuAESBlockSize)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Bad encryption header");
        // Authenticate before decrypting anything.
        uint8_t au8Mac[CryptoPP::SHA1::DIGESTSIZE];
        const uint8_t* pCipher = p + cuSizeOfEncryptedBlobHeader;
        // The tag sits immediately after the ciphertext and is checked before any decryption work
        // is done.
        ComputeMAC(pKey, p + cuOffEncryptedPlainSize, size_t(uCipher) + cuSizeOfEncryptedBlobHeader - cuOffEncryptedPlainSize,
                   au8Mac);
        if (!CryptoPP::VerifyBufsEqual(au8Mac, pCipher + uCipher, sizeof au8Mac))
            ThrowInvalid("CMultiFieldBlob(pSerialized): decrypted blob failed MAC");
        uint8_t au8Key[cuAESKeySize];
        uint8_t au8IV[cuAESBlockSize];
        // The key and IV are copied locally because pKey may be a caller buffer or m_au8AESKey
        // itself; the members are overwritten only after every check has passed.
        std::memcpy(au8Key, pKey, sizeof au8Key);
        std::memcpy(au8IV, p + cuOffEncryptedIV, sizeof au8IV);
        // PKCS output never exceeds its input, so a ciphertext-sized buffer always holds the
        // decrypted bytes.
        CBlobBuffer plain = CBlobBuffer::AllocateZeroed(uCipher);
        if (!plain) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
        size_t uDecrypted = 0;
        try {
            CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(au8Key, sizeof au8Key, au8IV);
            // The filter takes ownership of the sink, so pSink is read only while the filter is
            // alive within this block.
            CryptoPP::ArraySink* pSink = new CryptoPP::ArraySink(plain.Get(), uCipher);
            CryptoPP::StreamTransformationFilter filter(decryption, pSink,
                                                        CryptoPP::StreamTransformationFilter::PKCS_PADDING);
            filter.Put(pCipher, uCipher);
            // MessageEnd checks and strips the padding; bad padding raises a Crypto++ exception,
            // which is reported as a corrupt header.
            filter.MessageEnd();
            uDecrypted = size_t(pSink->TotalPutLength());
        } catch (const CryptoPP::Exception&) {
            ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader");
        }
        const uint8_t* q = plain.Get();
        // Encryption covers size plus spare, so the inner header's two fields must sum to the
        // stored P, and the decrypted length must equal P exactly.
        if (uDecrypted != uPlain || q[cuOffFormat] != cu8BinaryFormatCode || q[cuOffCode] != ePlaintext ||
            uint64_t(LoadLE32(q + cuOffSize)) + LoadLE32(q + cuOffSpare) != uPlain)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader");
        uint32_t uPlainSize = LoadLE32(q + cuOffSize);
        uint32_t uNewSpare = RaisedSpare(LoadLE32(q + cuOffSpare));
        uint64_t uTotal = uint64_t(uPlainSize) + uNewSpare;
        if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
        // When the raised spare needs more room than the ciphertext buffer, the buffer grows and
        // the added bytes are zeroed.
        if (uTotal > uCipher) {
            if (!plain.Reallocate(size_t(uTotal)))
                throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
            std::memset(plain.Get() + uCipher, 0, size_t(uTotal - uCipher));
        }
        // The padding bytes behind the plaintext are not part of the image.
        if (uTotal > uPlain) std::memset(plain.Get() + uPlain, 0, size_t(uTotal - uPlain));
        StoreLE32(plain.Get() + cuOffSpare, uNewSpare);
        m_eAutoPreprocessCode = eAES128;
        // Level 0 records that this image is not compressed.
        m_u16AutoZLibCompressionLevel = 0;
        // Adopting the key lets later re-encryption use it without the caller passing it again.
        std::memcpy(m_au8AESKey, au8Key, sizeof au8Key);
        std::memcpy(m_au8AESIV, au8IV, sizeof au8IV);
        m_bHaveKey = true;
        return plain;
    }
    ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid m_u8PreprocessedFormatCode");
}

// Builds the preprocessed form of the current plaintext image. eZLibCompressed compresses, and
// otherwise the image is encrypted. An empty buffer means compression gained nothing and the
// plaintext is written as is, so callers must test the result before using it.
CBlobBuffer CMultiFieldBlob::BuildOutputImage() {
    const uint8_t* p = Image();
    uint32_t uSize = LoadLE32(p + cuOffSize);
    uint32_t uSpare = LoadLE32(p + cuOffSpare);
    if (m_eAutoPreprocessCode == eZLibCompressed) {
        // compressBound gives zlib's worst-case output size, so compress2 cannot run out of room.
        uLong uBound = ::compressBound(uSize);
        CBlobBuffer out = CBlobBuffer::AllocateZeroed(uint64_t(cuSizeOfCompressedBlobHeader) + uBound);
        if (!out) throw CRuntimeError("CMultiFieldBlob::PreprocessBlob(): realloc() failed", cStaticText);
        uLongf uStream = uBound;
        // Only uSize bytes are compressed; the spare is recorded in the header and recreated as
        // zeros on decode.
        if (::compress2(out.Get() + cuSizeOfCompressedBlobHeader, &uStream, p, uSize, m_u16AutoZLibCompressionLevel) != Z_OK)
            throw CPreprocessingFailedException("ZLib compression failed");
        uint64_t uTotal = uint64_t(cuSizeOfCompressedBlobHeader) + uStream;
        // As an example, a 200-byte image whose header plus stream reaches 200 bytes or more
        // returns empty.
        if (uTotal >= uSize) return CBlobBuffer();  // no gain: the plaintext is the output
        uint8_t* q = out.Get();
        q[cuOffFormat] = cu8BinaryFormatCode;
        q[cuOffCode] = eZLibCompressed;
        StoreLE32(q + cuOffSize, uint32_t(uTotal));
        StoreLE32(q + cuOffSpare, 0);
        StoreLE32(q + cuOffCompressedPlainSize, uSize);
        StoreLE32(q + cuOffCompressedPlainSpare, uSpare);
        StoreLE16(q + cuOffCompressedLevel, m_u16AutoZLibCompressionLevel);
        return out;
    }
    // AES-128-CBC with PKCS #7 padding, then HMAC-SHA1 over P, IV and ciphertext.
    uint64_t uPlain = uint64_t(uSize) + uSpare;
    // Rounds up past the next block boundary: P 100 gives (116 & ~15) = 112, and P 96 gives 112,
    // always leaving 1..16 bytes for PKCS padding.
    uint64_t uCipher = (uPlain + cuAESBlockSize) & ~uint64_t(cuAESBlockSize - 1);
    uint64_t uTotal = uCipher + cuSizeOfEncryptedBlobHeader + cuSizeOfEncryptionMAC;
    if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
    CBlobBuffer out = CBlobBuffer::AllocateZeroed(uTotal);
    if (!out) throw CRuntimeError("CMultiFieldBlob::PreprocessBlob(): realloc() failed", cStaticText);
    uint8_t* q = out.Get();
    // A fresh IV for every new ciphertext: reusing one would show which
    // leading blocks two versions of the record have in common.
    GenerateBlobRandomBytes(m_au8AESIV, sizeof m_au8AESIV);
    q[cuOffFormat] = cu8BinaryFormatCode;
    q[cuOffCode] = eAES128;
    StoreLE32(q + cuOffSize, uint32_t(uTotal));
    StoreLE32(q + cuOffSpare, 0);
    // P counts size plus spare, which decoding checks against the inner header's two fields.
    StoreLE32(q + cuOffEncryptedPlainSize, uint32_t(uPlain));
    std::memcpy(q + cuOffEncryptedIV, m_au8AESIV, sizeof m_au8AESIV);
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(m_au8AESKey, sizeof m_au8AESKey, m_au8AESIV);
        CryptoPP::StreamTransformationFilter filter(
            encryption, new CryptoPP::ArraySink(q + cuSizeOfEncryptedBlobHeader, size_t(uCipher)),
            CryptoPP::StreamTransformationFilter::PKCS_PADDING);
        filter.Put(p, size_t(uPlain));
        filter.MessageEnd();
    } catch (const CryptoPP::Exception& e) {
        throw CPreprocessingFailedException(std::string("AES encryption failed: ") + e.what());
    }
    // Writes the tag directly after the ciphertext, over the same span that DecodePreprocessed
    // verifies.
    ComputeMAC(m_au8AESKey, q + cuOffEncryptedPlainSize,
               size_t(uCipher) + cuSizeOfEncryptedBlobHeader - cuOffEncryptedPlainSize,
               q + cuSizeOfEncryptedBlobHeader + uCipher);
    return out;
}

}  // namespace common
