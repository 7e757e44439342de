// CMultiFieldBlob: switching between the plaintext form that all access works
// on and the output form (compressed or encrypted) that GetSerializedImage
// returns, with the cache that keeps the other form.
#include "blob/CMultiFieldBlob.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "blob/BlobCompressedForm.h"
#include "blob/BlobEncryptedForm.h"
#include "blob/BlobImageLayout.h"
#include "blob/BlobPreprocessedFrame.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"

namespace common {

// ---- plaintext and output forms -----------------------------------------------

CMultiFieldBlob::ECacheState CMultiFieldBlob::GetCacheState() const noexcept {
    // The state comes from two facts: whether the cache buffer is owned, and whether it holds
    // plaintext. An empty buffer is eCacheEmpty whatever the flag says.
    if (!m_CachedSerializedBlob) return eCacheEmpty;
    if (m_CachedSerializedBlob.IsOwned())
        return m_bCacheIsPlaintext ? eCachedMallocedPlaintextVersion : eCachedMallocedPreprocessedVersion;
    return m_bCacheIsPlaintext ? eCachePtrIsCopyOnWritePlaintextVersion : eCachePtrIsCopyOnWritePreprocessedVersion;
}

void CMultiFieldBlob::SetCache(CBlobBuffer cache, bool bPlaintext) noexcept {
    // The pointer is read before the move empties cache. The recorded size is the cached image's
    // own size plus spare, so a cache never has unused room after its image.
    const uint8_t* pCache = cache.Get();
    m_CachedSerializedBlob = std::move(cache);
    m_bCacheIsPlaintext = bPlaintext;
    m_uSizeOfCacheIncludingUnusedAreaAtEnd =
        pCache == nullptr ? 0 : LoadLE32(pCache + cuOffSize) + LoadLE32(pCache + cuOffSpare);
    m_uSizeOfUnusedCacheAfterEndOfBlob = 0;
}

void CMultiFieldBlob::DiscardCache() noexcept { SetCache(CBlobBuffer(), false); }

const uint8_t* CMultiFieldBlob::CachedImage(uint32_t* puLength) const noexcept {
    const uint8_t* pCache = m_CachedSerializedBlob.Get();
    *puLength = pCache == nullptr ? 0 : LoadLE32(pCache + cuOffSize) + LoadLE32(pCache + cuOffSpare);
    return pCache;
}

// Brings the main image to plaintext. If it already is plaintext, only ownership
// eMakeCopyOfSerializedBlob needs work: the caller's image is copied into a zeroed private buffer
// with room to grow. Otherwise the plaintext comes from an owned plaintext cache, or else from
// decoding.
void CMultiFieldBlob::UnpreprocessBlob(const uint8_t* pDecryptionKey) {
    if (MainIsPlaintext()) {
        if (m_eMemoryOwnership != eMakeCopyOfSerializedBlob) return;
        // The private copy, with room to grow. Its header is rewritten below,
        // so the size must cover at least the header.
        uint32_t uSize = HeaderSize();
        if (uSize < cuSizeOfBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid SizeOfSerializedBlob");
        // The spare is the larger of the header's spare and the growth reserve. For example, spare
        // 16 with reserve 64 gives a copy of uSize + 64 bytes.
        uint32_t uSpare = std::max(HeaderSpare(), m_uGrowthReserve);
        uint64_t uTotal = uint64_t(uSize) + uSpare;
        if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
        CBlobBuffer p = CBlobBuffer::AllocateZeroed(uTotal);
        if (!p) throw CRuntimeError("CMultiFieldBlob(pSerialized): Failed to malloc plaintext version of encrypted blob", cStaticText);
        std::memcpy(p.Get(), Image(), uSize);
        // Only the spare word is rewritten; the size word is copied from the source.
        StoreLE32(p.Get() + cuOffSpare, uSpare);
        TakeOwnedImage(std::move(p));
        m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uTotal);
        m_uSizeOfUnusedAreaAfterEndOfBlob = 0;
        return;
    }
    // Only an owned plaintext cache is taken over. A copy-on-write cache is not ours to move, so
    // the image is decoded instead.
    if (m_CachedSerializedBlob.IsOwned() && m_bCacheIsPlaintext)
        PlacePlaintext(std::move(m_CachedSerializedBlob));  // made by PlaceOutputImage, still current
    else
        PlacePlaintext(DecodePreprocessed(pDecryptionKey));
}

// Decodes according to the code byte of the preprocessed header. It then records the scheme and
// its parameters, so the next output form is written the same way.
CBlobBuffer CMultiFieldBlob::DecodePreprocessed(const uint8_t* pDecryptionKey) {
    // The private copy of ownership 1 gets room to grow.
    const auto image = TPreprocessedImage::FromHeader(
        Image(), m_eMemoryOwnership == eMakeCopyOfSerializedBlob ? m_uGrowthReserve : 0);
    const uint8_t u8Code = image.pImage[cuOffCode];
    if (u8Code == eZLibCompressed) {
        uint16_t uLevel = 0;
        CBlobBuffer plain = DecodeZLibImage(image, &uLevel);
        m_eAutoPreprocessCode = eZLibCompressed;
        m_u16AutoZLibCompressionLevel = uLevel;
        return plain;
    }
    if (u8Code == eAES128) {
        // An explicit key wins over a stored one; with neither, the decoder gets null.
        const uint8_t* pKey = pDecryptionKey != nullptr ? pDecryptionKey : (m_bHaveKey ? m_au8AESKey : nullptr);
        uint8_t au8Key[cuAESKeySize] = {};
        if (pKey != nullptr) std::memcpy(au8Key, pKey, sizeof au8Key);
        uint8_t au8IV[cuAESBlockSize];
        CBlobBuffer plain = DecodeAES128Image(image, pKey != nullptr ? au8Key : nullptr, au8IV);
        // The key and IV of a decoded image are kept for writing it again.
        m_eAutoPreprocessCode = eAES128;
        m_u16AutoZLibCompressionLevel = 0;
        // The key that decoded this image and the IV the decoder returned become the ones used for
        // re-encoding.
        std::memcpy(m_au8AESKey, au8Key, sizeof au8Key);
        std::memcpy(m_au8AESIV, au8IV, sizeof au8IV);
        m_bHaveKey = true;
        return plain;
    }
    // Any other code byte is refused.
    ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid m_u8PreprocessedFormatCode");
}

// Puts decoded plaintext into the main image in the way the ownership allows. The old preprocessed
// bytes become the cache, except under eMakeCopyOfSerializedBlob, where they are dropped.
void CMultiFieldBlob::PlacePlaintext(CBlobBuffer plain) {
    uint32_t uLength = LoadLE32(plain.Get() + cuOffSize) + LoadLE32(plain.Get() + cuOffSpare);
    uint8_t* pMain = Image();
    uint32_t uMainLength = LoadLE32(pMain + cuOffSize) + LoadLE32(pMain + cuOffSpare);
    switch (m_eMemoryOwnership) {
        case eMakeCopyOfSerializedBlob:
            // The caller's preprocessed image is not needed any more.
            TakeOwnedImage(std::move(plain));
            DiscardCache();
            break;
        case eCopyOnWrite:
        case eTakeOwnershipOfMallocedSerializedBlob:
            // The preprocessed image becomes the cache, owned as it was: the
            // caller's copy-on-write image stays the caller's.
            SetCache(std::move(m_SerializedBlob), false);
            TakeOwnedImage(std::move(plain));
            break;
        // The old preprocessed bytes are copied out first, because ReplaceOwnFieldInParent
        // overwrites this child's field in the parent with the plaintext.
        case eChildBlobReferingToMemoryInParent: {
            CBlobBuffer preprocessed = CBlobBuffer::AllocateZeroed(uMainLength);
            if (!preprocessed) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
            std::memcpy(preprocessed.Get(), pMain, uMainLength);
            ReplaceOwnFieldInParent(plain.Get(), uLength);
            SetCache(std::move(preprocessed), false);
            return;  // a child owns no buffer
        }
        case eMemoryMappedFile:
        case eFixedSizeUnowned: {
            // These buffers cannot grow, so plaintext longer than the whole buffer throws before
            // anything is overwritten.
            if (uLength > m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd) throw CUnableToGrowBlobException();
            CBlobBuffer preprocessed = CBlobBuffer::AllocateZeroed(uMainLength);
            if (!preprocessed) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
            std::memcpy(preprocessed.Get(), pMain, uMainLength);
            std::memcpy(pMain, plain.Get(), uLength);
            // Zeroes the rest of a longer preprocessed image: 300 preprocessed bytes replaced by
            // 200 plaintext bytes leave bytes 200 to 299 zeroed.
            if (uMainLength > uLength) std::memset(pMain + uLength, 0, uMainLength - uLength);
            m_uSizeOfUnusedAreaAfterEndOfBlob = m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd - uLength;
            SetCache(std::move(preprocessed), false);
            return;
        }
    }
    // Only the owned cases reach here; their new buffer is exactly the plaintext, with no unused
    // area.
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uLength;
    m_uSizeOfUnusedAreaAfterEndOfBlob = 0;
}

// Resizes this child's field in the parent by the change in length, then copies the new bytes in.
// Old 100 and new 140 reserve 40 more bytes first; shrinking asks for 0 extra.
void CMultiFieldBlob::ReplaceOwnFieldInParent(const uint8_t* pImage, uint32_t uLength) {
    CMultiFieldBlob* pParent = m_pParentBlob;
    uint32_t uPos = m_uIndexPosInParent;
    uint32_t uOld = LoadLE32(pParent->Image() + pParent->m_Index[uPos].m_uOffset + 2);
    int64_t iDelta = int64_t(uLength) - int64_t(uOld);
    pParent->RecursivelyEnsureSizeOfSpareCapacity(iDelta > 0 ? uint64_t(iDelta) : 0, pParent->m_uGrowthReserve);
    pParent->ResizeField(uPos, iDelta);
    std::memcpy(pParent->Image() + pParent->FieldDataOffset(uPos), pImage, uLength);
}

// Each child with a registered pointer writes its output form into its field here. Since the
// parent encodes its image afterwards, its output contains the children's current output.
void CMultiFieldBlob::PreprocessChildren() {
    m_bChildrenModified = false;
    if (m_uNumRegisteredChildren == 0) return;
    for (size_t i = 0; i < m_Index.size(); ++i) {
        CMultiFieldBlob* pChild = m_Index[i].m_pChildBlob;
        if (pChild == nullptr) continue;
        uint32_t uIgnored = 0;
        pChild->GetSerializedImage(&uIgnored);  // depth first; places its output form in our field
    }
}

void CMultiFieldBlob::PreprocessBlob() {
    // Nothing is done when no scheme is set, or when the main image already holds the output form.
    if (m_eAutoPreprocessCode == ePlaintext || !MainIsPlaintext()) return;
    if (CacheHoldsOutputForm()) {
        // Already made and still current.
    } else {
        CBlobBuffer out = BuildOutputImage();
        // An empty result means the plaintext itself is the output form.
        if (!out) return;  // plaintext is the output form
        SetCache(std::move(out), false);
    }
    // A child, a mapped file and a fixed buffer hold the output form in place;
    // not while children point into the plaintext.
    bool bPlaceInPlace = m_eMemoryOwnership == eChildBlobReferingToMemoryInParent ||
                         m_eMemoryOwnership == eMemoryMappedFile || m_eMemoryOwnership == eFixedSizeUnowned;
    // While children are registered they point into the plaintext, so it stays in place and the
    // output form is served from the cache.
    if (bPlaceInPlace && m_uNumRegisteredChildren == 0) {
        uint32_t uLength = 0;
        const uint8_t* pOut = CachedImage(&uLength);
        PlaceOutputImage(pOut, uLength);
    }
}

// The plaintext is saved as an owned cache before the main image is overwritten. UnpreprocessBlob
// can then take it back without decoding.
void CMultiFieldBlob::PlaceOutputImage(const uint8_t* pImage, uint32_t uLength) {
    uint8_t* pMain = Image();
    uint32_t uPlainLength = LoadLE32(pMain + cuOffSize) + LoadLE32(pMain + cuOffSpare);
    CBlobBuffer plain = CBlobBuffer::AllocateZeroed(uPlainLength);
    if (!plain) throw CRuntimeError("CMultiFieldBlob::PreprocessBlob(): realloc() failed", cStaticText);
    std::memcpy(plain.Get(), pMain, uPlainLength);
    if (m_eMemoryOwnership == eChildBlobReferingToMemoryInParent) {
        ReplaceOwnFieldInParent(pImage, uLength);
    } else {
        // A buffer that cannot grow refuses longer output before main is touched.
        if (uLength > m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd) throw CUnableToGrowBlobException();
        std::memmove(pMain, pImage, uLength);
        if (uPlainLength > uLength) std::memset(pMain + uLength, 0, uPlainLength - uLength);
        m_uSizeOfUnusedAreaAfterEndOfBlob = m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd - uLength;
    }
    SetCache(std::move(plain), true);
}

CBlobBuffer CMultiFieldBlob::BuildOutputImage() {
    // Any scheme other than zlib is treated as AES; callers reach this only with a scheme set.
    if (m_eAutoPreprocessCode == eZLibCompressed) return EncodeZLibImage(Image(), m_u16AutoZLibCompressionLevel);
    return EncodeAES128Image(Image(), m_au8AESKey, m_au8AESIV);
}

const uint8_t* CMultiFieldBlob::GetSerializedImage(uint32_t* puLength) {
    // If main holds an output form and a scheme is still set, that form is current and is returned
    // as is. If no scheme is set, the plaintext is restored first.
    if (!MainIsPlaintext()) {
        if (m_eAutoPreprocessCode != ePlaintext) {  // output form is current
            *puLength = HeaderSize() + HeaderSpare();
            return Image();
        }
        UnpreprocessBlob();
    }
    PreprocessChildren();
    PreprocessBlob();
    // With children registered, the output form lives only in the cache, so it is returned from
    // there.
    if (MainIsPlaintext() && m_eAutoPreprocessCode != ePlaintext && CacheHoldsOutputForm())
        return CachedImage(puLength);
    *puLength = HeaderSize() + HeaderSpare();
    return Image();
}

std::vector<uint8_t> CMultiFieldBlob::GetSerializedImageCopy() {
    uint32_t uLength = 0;
    const uint8_t* p = GetSerializedImage(&uLength);
    return std::vector<uint8_t>(p, p + uLength);
}

void CMultiFieldBlob::SetAutoZLibCompression(uint16_t uLevel) {
    // The level must be 1 to 9: 0 or 10 throws, and setting the same level again changes nothing.
    if (uLevel < 1 || uLevel > 9) throw CBlobException("CMultiFieldBlob::SetAutoZLibCompression(): invalid compression level");
    if (m_eAutoPreprocessCode == eZLibCompressed && m_u16AutoZLibCompressionLevel == uLevel) return;
    // The current image is decoded with the scheme it was written in before that scheme changes.
    UnpreprocessBlob();
    m_eAutoPreprocessCode = eZLibCompressed;
    m_u16AutoZLibCompressionLevel = uLevel;
    OnModified();
}

void CMultiFieldBlob::SetAutoAES128Encryption(const uint8_t* pKey) {
    if (pKey == nullptr) throw CBlobException("CMultiFieldBlob::SetAutoAES128Encryption(): Null key");
    UnpreprocessBlob();
    // Copies sizeof m_au8AESKey bytes, so pKey must point to a full key.
    std::memcpy(m_au8AESKey, pKey, sizeof m_au8AESKey);
    m_bHaveKey = true;
    m_eAutoPreprocessCode = eAES128;
    m_u16AutoZLibCompressionLevel = 0;
    OnModified();
}

void CMultiFieldBlob::ClearAutoPreprocessing() noexcept {
    // A decode failure here is reported by check rather than thrown, since the method is noexcept.
    // The key and IV are wiped either way.
    try {
        UnpreprocessBlob();
    } catch (...) {
        KORVO_CHECK(!"plaintext form restored", cszSource, 3);
    }
    m_eAutoPreprocessCode = ePlaintext;
    m_bHaveKey = false;
    std::memset(m_au8AESKey, 0, sizeof m_au8AESKey);
    std::memset(m_au8AESIV, 0, sizeof m_au8AESIV);
    m_u16AutoZLibCompressionLevel = 0;
    if (MainIsPlaintext()) OnModified();
}

}  // namespace common
