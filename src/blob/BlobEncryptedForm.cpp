/*
 * Converts blob images to and from the AES-128-CBC encrypted form: a header holding the plaintext
 * length P and the IV, then the ciphertext, then an HMAC-SHA1 tag keyed with pKey. Decoding checks
 * the sizes, verifies the tag, decrypts with PKCS padding, and rebuilds a plaintext image whose
 * spare is raised and zeroed. The IV it reads is handed back through pIV only after all checks
 * pass. Encoding draws a new IV, encrypts size plus spare bytes and appends the tag, producing
 * exactly the layout that decoding accepts.
 */
#include "blob/BlobEncryptedForm.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <string>

#include "blob/BlobImageLayout.h"
#include "blob/BlobRandom.h"
#include "blob/CMultiFieldBlob.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace common {

namespace {

using Blob = CMultiFieldBlob;

// The MAC covers everything from the P field to the end of the ciphertext.
void ComputeMAC(const uint8_t* pKey, const uint8_t* pImage, uint64_t uCipher, uint8_t* pMac) {
    // The HMAC is keyed with the same cuAESKeySize bytes of pKey that the cipher uses.
    CryptoPP::HMAC<CryptoPP::SHA1> hmac(pKey, Blob::cuAESKeySize);
    hmac.CalculateDigest(pMac, pImage + cuOffEncryptedPlainSize,
                         size_t(uCipher) + Blob::cuSizeOfEncryptedBlobHeader - cuOffEncryptedPlainSize);
}

}  // namespace

CBlobBuffer DecodeAES128Image(const TPreprocessedImage& image, const uint8_t* pKey, uint8_t* pIV) {
    const uint8_t* p = image.pImage;
    if (pKey == nullptr)
        throw Blob::CRequiresDecryptionKeyException("CMultiFieldBlob(pSerialized): No decryption key supplied for encrypted blob");
    if (image.uSpare != 0) ThrowInvalid("CMultiFieldBlob(pSerialized): Bad EncryptedBlob header");
    // Requiring more than header plus tag guarantees at least one ciphertext byte, so the
    // subtraction below cannot wrap.
    if (image.uSize <= Blob::cuSizeOfEncryptedBlobHeader + Blob::cuSizeOfEncryptionMAC)
        ThrowInvalid("CMultiFieldBlob(pSerialized): Bad AES128 encryption header");
    uint32_t uCipher = image.uSize - Blob::cuSizeOfEncryptedBlobHeader - Blob::cuSizeOfEncryptionMAC;
    // With 16-byte blocks, P = 100 needs a 112-byte ciphertext. P = 96 also needs 112, because a
    // full padding block is added, and a ciphertext of 96 or 128 bytes for P = 96 is rejected.
    uint32_t uPlain = LoadLE32(p + cuOffEncryptedPlainSize);
    // The padding is 1..16 bytes, so the ciphertext is P rounded up past
    // the next block boundary.
    if (uPlain < Blob::cuSizeOfBlobHeader || uPlain >= uCipher || uCipher % Blob::cuAESBlockSize != 0 ||
        uCipher - uPlain > Blob::cuAESBlockSize)
        ThrowInvalid("CMultiFieldBlob(pSerialized): Bad encryption header");
    // Authenticate before decrypting anything.
    uint8_t au8Mac[CryptoPP::SHA1::DIGESTSIZE];
    const uint8_t* pCipher = p + Blob::cuSizeOfEncryptedBlobHeader;
    ComputeMAC(pKey, p, uCipher, au8Mac);
    // VerifyBufsEqual compares every byte instead of stopping at the first difference. The stored
    // tag sits directly behind the ciphertext.
    if (!CryptoPP::VerifyBufsEqual(au8Mac, pCipher + uCipher, sizeof au8Mac))
        ThrowInvalid("CMultiFieldBlob(pSerialized): decrypted blob failed MAC");
    uint8_t au8IV[Blob::cuAESBlockSize];
    std::memcpy(au8IV, p + cuOffEncryptedIV, sizeof au8IV);
    // Decrypted output with padding removed is shorter than uCipher, so a buffer of uCipher bytes
    // always suffices.
    CBlobBuffer plain = CBlobBuffer::AllocateZeroed(uCipher);
    if (!plain) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
    size_t uDecrypted = 0;
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(pKey, Blob::cuAESKeySize, au8IV);
        // The filter owns the attached sink and deletes it when it leaves scope, so TotalPutLength
        // must be read inside this block.
        CryptoPP::ArraySink* pSink = new CryptoPP::ArraySink(plain.Get(), uCipher);
        CryptoPP::StreamTransformationFilter filter(decryption, pSink, CryptoPP::StreamTransformationFilter::PKCS_PADDING);
        filter.Put(pCipher, uCipher);
        // MessageEnd strips the padding and throws when the padding is malformed. The handler
        // below turns that into an invalid-blob error.
        filter.MessageEnd();
        uDecrypted = size_t(pSink->TotalPutLength());
    } catch (const CryptoPP::Exception&) {
        ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader");
    }
    const uint8_t* q = plain.Get();
    // The decrypted header's size plus spare must equal P, because encoding encrypts the spare
    // bytes as well. The sum is 64-bit so it cannot wrap.
    if (uDecrypted != uPlain || !HasPlaintextHeader(q) || uint64_t(LoadLE32(q + cuOffSize)) + LoadLE32(q + cuOffSpare) != uPlain)
        ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader");
    uint32_t uPlainSize = LoadLE32(q + cuOffSize);
    uint32_t uNewSpare = image.RaisedSpare(LoadLE32(q + cuOffSpare));
    uint64_t uTotal = uint64_t(uPlainSize) + uNewSpare;
    if (uTotal > cuMaxImage) throw Blob::CUnableToGrowBlobException();
    // The buffer holds only uCipher bytes, so when the raised spare makes the image larger, the
    // buffer is grown and its new tail zeroed.
    if (uTotal > uCipher) {
        if (!plain.Reallocate(size_t(uTotal)))
            throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
        std::memset(plain.Get() + uCipher, 0, size_t(uTotal - uCipher));
    }
    // The padding bytes behind the plaintext are not part of the image.
    if (uTotal > uPlain) std::memset(plain.Get() + uPlain, 0, size_t(uTotal - uPlain));
    StoreLE32(plain.Get() + cuOffSpare, uNewSpare);
    // pIV is written last, so a failed decode leaves the caller's IV untouched.
    std::memcpy(pIV, au8IV, sizeof au8IV);
    return plain;
}

CBlobBuffer EncodeAES128Image(const uint8_t* pPlaintext, const uint8_t* pKey, uint8_t* pIV) {
    const uint8_t* p = pPlaintext;
    // AES-128-CBC with PKCS #7 padding, then HMAC-SHA1 over P, IV and ciphertext.
    uint64_t uPlain = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    // This always adds 1 to 16 bytes of padding: P = 100 gives 116 & ~15 = 112, and P = 96 gives
    // 112.
    uint64_t uCipher = (uPlain + Blob::cuAESBlockSize) & ~uint64_t(Blob::cuAESBlockSize - 1);
    uint64_t uTotal = uCipher + Blob::cuSizeOfEncryptedBlobHeader + Blob::cuSizeOfEncryptionMAC;
    if (uTotal > cuMaxImage) throw Blob::CUnableToGrowBlobException();
    CBlobBuffer out = CBlobBuffer::AllocateZeroed(uTotal);
    if (!out) throw CRuntimeError("CMultiFieldBlob::PreprocessBlob(): realloc() failed", cStaticText);
    uint8_t* q = out.Get();
    // A fresh IV for every new ciphertext: reusing one would show which
    // leading blocks two versions of the record have in common.
    GenerateBlobRandomBytes(pIV, Blob::cuAESBlockSize);
    q[cuOffFormat] = Blob::cu8BinaryFormatCode;
    q[cuOffCode] = Blob::eAES128;
    StoreLE32(q + cuOffSize, uint32_t(uTotal));
    // The outer spare is zero, which decoding requires.
    StoreLE32(q + cuOffSpare, 0);
    StoreLE32(q + cuOffEncryptedPlainSize, uint32_t(uPlain));
    std::memcpy(q + cuOffEncryptedIV, pIV, Blob::cuAESBlockSize);
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(pKey, Blob::cuAESKeySize, pIV);
        CryptoPP::StreamTransformationFilter filter(
            encryption, new CryptoPP::ArraySink(q + Blob::cuSizeOfEncryptedBlobHeader, size_t(uCipher)),
            CryptoPP::StreamTransformationFilter::PKCS_PADDING);
        filter.Put(p, size_t(uPlain));
        filter.MessageEnd();
    } catch (const CryptoPP::Exception& e) {
        throw Blob::CPreprocessingFailedException(std::string("AES encryption failed: ") + e.what());
    }
    // The tag is computed over the finished ciphertext and written directly behind it, where
    // decoding looks for it.
    ComputeMAC(pKey, q, uCipher, q + Blob::cuSizeOfEncryptedBlobHeader + uCipher);
    return out;
}

}  // namespace common
