// The encrypted ('E') form of a blob image: AES-128-CBC with PKCS #7 padding
// of the whole plaintext image (size + spare bytes), authenticated with
// HMAC-SHA1 keyed with the AES key (layout at CMultiFieldBlob.h and the
// cuOffEncrypted* constants of BlobImageLayout.h).
//
// DecodeAES128Image needs a key (pKey null: CRequiresDecryptionKeyException),
// checks the header, verifies the MAC before decrypting anything, and checks
// that the plaintext is a plaintext image of exactly the declared length. It
// returns that image, owned, with its spare raised to the frame's minimum and
// the padding behind it zeroed; pIV (16 bytes) receives the image's IV.
//
// EncodeAES128Image writes a fresh random IV to pIV (never reusing one, which
// would show the leading blocks two versions have in common), encrypts the
// plaintext image with pKey and returns the owned encrypted image.
//
// Thread-safe (no state kept; the random source is thread-safe). Errors:
// CInvalidSerializedBlobException for a bad header, MAC or plaintext,
// CPreprocessingFailedException "AES encryption failed: ...",
// CUnableToGrowBlobException past 4 GiB - 1, CRuntimeError when memory runs
// out. Nothing is allocated that outlives a throw.
#pragma once

#include <cstdint>

#include "blob/BlobPreprocessedFrame.h"
#include "blob/CBlobBuffer.h"

namespace common {

CBlobBuffer DecodeAES128Image(const TPreprocessedImage& image, const uint8_t* pKey, uint8_t* pIV);
CBlobBuffer EncodeAES128Image(const uint8_t* pPlaintext, const uint8_t* pKey, uint8_t* pIV);

}  // namespace common
