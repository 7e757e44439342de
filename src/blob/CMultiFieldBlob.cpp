#include "blob/CMultiFieldBlob.h"

#include <zlib.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "blob/BlobRandom.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"
#include "core/Win32Error.h"
#include "platform/FileSystem.h"
#include "platform/MappedFile.h"

namespace common {

namespace {

constexpr const char* cszSource = "CMultiFieldBlob.cpp";
constexpr uint64_t cuMaxImage = std::numeric_limits<uint32_t>::max();

// The empty image: format 1, plaintext, 10 bytes, no spare.
const uint8_t cEmptyBlobImage[CMultiFieldBlob::cuSizeOfBlobHeader] = {0x01, 0x50, 0x0A, 0, 0, 0, 0, 0, 0, 0};

// Header offsets.
constexpr uint32_t cuOffFormat = 0;
constexpr uint32_t cuOffCode = 1;
constexpr uint32_t cuOffSize = 2;
constexpr uint32_t cuOffSpare = 6;
// Compressed header: plaintext size, plaintext spare, zlib level.
constexpr uint32_t cuOffCompressedPlainSize = 10;
constexpr uint32_t cuOffCompressedPlainSpare = 14;
constexpr uint32_t cuOffCompressedLevel = 18;
// Encrypted header: plaintext length P, IV; ciphertext at 30.
constexpr uint32_t cuOffEncryptedPlainSize = 10;
constexpr uint32_t cuOffEncryptedIV = 14;
// zlib never expands more than about 1032:1; a declared plaintext beyond that
// cannot come from the stream and is refused before anything is allocated.
constexpr uint64_t cuMaxZLibRatio = 1032;

[[noreturn]] void ThrowInvalid(const char* message) {
    throw CMultiFieldBlob::CInvalidSerializedBlobException(message);
}
[[noreturn]] void ThrowMappedInvalid(const char* message) {
    throw CMultiFieldBlob::CInvalidMemoryMappedFileException(message);
}

int CompareNames(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) noexcept {
    if (la != lb) return la < lb ? -1 : 1;
    return la == 0 ? 0 : std::memcmp(a, b, la);
}

struct CFree {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};
using CMallocPtr = std::unique_ptr<uint8_t, CFree>;

CMallocPtr AllocZeroed(uint64_t n) {
    if (n > cuMaxImage) return CMallocPtr();
    return CMallocPtr(static_cast<uint8_t*>(std::calloc(size_t(n == 0 ? 1 : n), 1)));
}

void ComputeMAC(const uint8_t* pKey, const uint8_t* p, size_t n, uint8_t* pMac) {
    CryptoPP::HMAC<CryptoPP::SHA1> hmac(pKey, CMultiFieldBlob::cuAESKeySize);
    hmac.CalculateDigest(pMac, p, n);
}

}  // namespace

// ---- CFieldName -------------------------------------------------------------

CMultiFieldBlob::CFieldName::CFieldName(uint32_t uNumericName) noexcept : m_Length(4), m_bNumeric(true) {
    StoreLE32(m_au8Numeric, uNumericName);
}
CMultiFieldBlob::CFieldName::CFieldName(const CFieldName& other) noexcept
    : m_p(other.m_p), m_Length(other.m_Length), m_bNumeric(other.m_bNumeric) {
    std::memcpy(m_au8Numeric, other.m_au8Numeric, sizeof m_au8Numeric);
}
CMultiFieldBlob::CFieldName& CMultiFieldBlob::CFieldName::operator=(const CFieldName& other) noexcept {
    m_p = other.m_p;
    m_Length = other.m_Length;
    m_bNumeric = other.m_bNumeric;
    std::memcpy(m_au8Numeric, other.m_au8Numeric, sizeof m_au8Numeric);
    return *this;
}

// ---- small accessors --------------------------------------------------------

uint8_t* CMultiFieldBlob::Image() const noexcept {
    if (m_eMemoryOwnership == eChildBlobReferingToMemoryInParent)
        return m_pParentBlob->Image() + m_pParentBlob->FieldDataOffset(m_uIndexPosInParent);
    return m_pSerializedBlob;
}
uint32_t CMultiFieldBlob::HeaderSize() const noexcept { return LoadLE32(Image() + cuOffSize); }
uint32_t CMultiFieldBlob::HeaderSpare() const noexcept { return LoadLE32(Image() + cuOffSpare); }
bool CMultiFieldBlob::MainIsPlaintext() const noexcept { return Image()[cuOffCode] == ePlaintext; }

void CMultiFieldBlob::SetHeaderSizes(uint32_t uSize, uint32_t uSpare) noexcept {
    uint8_t* p = Image();
    StoreLE32(p + cuOffSize, uSize);
    StoreLE32(p + cuOffSpare, uSpare);
}

uint32_t CMultiFieldBlob::FieldDataOffset(uint32_t uIndexPosition) const noexcept {
    const uint8_t* p = Image();
    uint32_t off = m_Index[uIndexPosition].m_uOffset;
    return off + cuSizeOfFieldHeader + LoadLE16(p + off);
}

uint32_t CMultiFieldBlob::GetSizeOfSerializedBlob() { return HeaderSize(); }
uint32_t CMultiFieldBlob::GetSizeOfSpareCapacity() { return HeaderSpare(); }

// ---- construction and destruction --------------------------------------------

CMultiFieldBlob::CMultiFieldBlob(uint32_t uNumIndexEntriesToReserve, uint32_t uGrowthReserve)
    : m_eMemoryOwnership(eCopyOnWrite),
      m_pSerializedBlob(const_cast<uint8_t*>(cEmptyBlobImage)),  // never written: copied before any change
      m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd(cuSizeOfBlobHeader),
      m_uGrowthReserve(uGrowthReserve) {
    m_Index.reserve(uNumIndexEntriesToReserve);
}

CMultiFieldBlob::CMultiFieldBlob(EMemoryOwnership eOwnership, const void* pSerialized,
                                 uint32_t uExpectedSizeOfSerializedImage, uint32_t uNumIndexEntriesToReserve,
                                 uint32_t uGrowthReserve, const uint8_t* pDecryptionKey)
    : m_eMemoryOwnership(eOwnership), m_uGrowthReserve(uGrowthReserve) {
    if (eOwnership != eMakeCopyOfSerializedBlob && eOwnership != eCopyOnWrite &&
        eOwnership != eTakeOwnershipOfMallocedSerializedBlob && eOwnership != eFixedSizeUnowned)
        throw CBlobException("CMultiFieldBlob(pSerialized): Invalid memory ownership");
    try {
        m_Index.reserve(uNumIndexEntriesToReserve);
        InitFromImage(pSerialized, uExpectedSizeOfSerializedImage, pDecryptionKey);
    } catch (...) {
        // A malloced buffer handed over stays the caller's when we throw.
        ReleaseStorage(eOwnership == eTakeOwnershipOfMallocedSerializedBlob ? pSerialized : nullptr);
        throw;
    }
}

CMultiFieldBlob::CMultiFieldBlob(const std::string& fileName, EMemoryMappedFileAccessMode eAccessMode,
                                 uint32_t uSizeOfGrowthArea, uint32_t uNumIndexEntriesToReserve)
    : m_eMemoryOwnership(eMemoryMappedFile), m_eMemoryMappedFileAccessMode(eAccessMode) {
    if (eAccessMode != eReadOnly && eAccessMode != eReadWrite)
        throw CBlobException("CMultiFieldBlob(mem-mapped file): Invalid access mode");
    m_pMappedFile = std::make_unique<platform::CMappedFile>();
    try {
        m_Index.reserve(uNumIndexEntriesToReserve);
        OpenMappedFile(fileName, uSizeOfGrowthArea);
    } catch (...) {
        CloseMappedFile(true);
        ReleaseStorage();
        throw;
    }
}

CMultiFieldBlob::CMultiFieldBlob(CMultiFieldBlob* pParent, const CFieldName& fieldName)
    : m_pParentBlob(pParent), m_eMemoryOwnership(eChildBlobReferingToMemoryInParent) {
    InitChild(fieldName, nullptr);
}

CMultiFieldBlob::CMultiFieldBlob(CMultiFieldBlob* pParent, const CFieldName& fieldName, const uint8_t* pDecryptionKey)
    : m_pParentBlob(pParent), m_eMemoryOwnership(eChildBlobReferingToMemoryInParent) {
    InitChild(fieldName, pDecryptionKey);
}

CMultiFieldBlob* CMultiFieldBlob::ConstructChildInPlace(void* pStorage, CMultiFieldBlob* pParent,
                                                        const CFieldName& fieldName) {
    return new (pStorage) CMultiFieldBlob(pParent, fieldName);
}

void CMultiFieldBlob::DestroyInPlace(CMultiFieldBlob* pBlob) noexcept {
    if (pBlob != nullptr) pBlob->~CMultiFieldBlob();
}

void CMultiFieldBlob::InitChild(const CFieldName& fieldName, const uint8_t* pDecryptionKey) {
    CMultiFieldBlob* pParent = m_pParentBlob;
    if (pParent == nullptr) throw CBlobException("CMultiFieldBlob(pParent,FieldName): Null pParent");
    pParent->UnpreprocessBlob();
    uint32_t uPos = 0;
    if (fieldName.Length() > 0xFFFF || !pParent->Lookup(fieldName.Data(), fieldName.Length(), &uPos))
        throw CFieldDoesNotExistException("CMultiFieldBlob(pParent,FieldName): Field does not exist");
    if (pParent->m_Index[uPos].m_pChildBlob != nullptr) throw CAttemptToUpdateFieldWithRegisteredChildException();
    pParent->m_Index[uPos].m_pChildBlob = this;
    ++pParent->m_uNumRegisteredChildren;
    m_uIndexPosInParent = uPos;
    try {
        const uint8_t* pField = pParent->Image() + pParent->m_Index[uPos].m_uOffset;
        uint32_t uDataLength = LoadLE32(pField + 2);
        if (uDataLength < cuSizeOfBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage");
        const uint8_t* p = Image();
        if (p[cuOffFormat] != cu8BinaryFormatCode) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode");
        uint64_t uImage = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
        if (uImage > uDataLength)
            ThrowInvalid("CMultiFieldBlob(pSerialized): BlobHeader says larger than SizeOfBlobBufferIncludingUnusedGrowthArea");
        // The child's image is the whole field: its growth is the field's growth.
        if (uImage != uDataLength)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Bad BlobHeader doesn't match ExpectedSizeOfSerializedImage");
        UnpreprocessBlob(pDecryptionKey);
        BuildIndex();
    } catch (...) {
        // Put the field back in the form it had (decoding may have replaced
        // it with the plaintext) and leave the parent as it was.
        try {
            if (m_eCacheState == eCachedMallocedPreprocessedVersion && MainIsPlaintext()) {
                uint32_t uLength = 0;
                const uint8_t* pCached = CachedImage(&uLength);
                ReplaceOwnFieldInParent(pCached, uLength);
            }
        } catch (...) {
        }
        UnregisterFromParent();
        ReleaseStorage();
        throw;
    }
}

CMultiFieldBlob::CMultiFieldBlob(const CMultiFieldBlob& other0) : m_eMemoryOwnership(eTakeOwnershipOfMallocedSerializedBlob) {
    // Bringing the plaintext form does not change the other's fields.
    auto& other = const_cast<CMultiFieldBlob&>(other0);
    other.UnpreprocessBlob();
    m_uGrowthReserve = other.m_uGrowthReserve;
    m_Index = other.m_Index;
    for (auto& e : m_Index) e.m_pChildBlob = nullptr;
    if (other.m_eMemoryOwnership == eCopyOnWrite) {
        m_eMemoryOwnership = eCopyOnWrite;
        m_pSerializedBlob = other.m_pSerializedBlob;
        m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = other.m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd;
        m_uSizeOfUnusedAreaAfterEndOfBlob = other.m_uSizeOfUnusedAreaAfterEndOfBlob;
        return;
    }
    uint32_t uSize = other.HeaderSize();
    uint32_t uSpare = other.HeaderSpare();
    uint64_t uExtra = m_uGrowthReserve > uSpare ? m_uGrowthReserve - uSpare : 0;
    uint64_t uTotal = uint64_t(uSize) + uSpare + uExtra;
    CMallocPtr p = AllocZeroed(uTotal);
    if (!p) throw CRuntimeError("CMultiFieldBlob(other): Failed to malloc copy of other blob", cStaticText);
    std::memcpy(p.get(), other.Image(), size_t(uSize) + uSpare);
    m_pSerializedBlob = p.release();
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uTotal);
    m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uExtra);
}

CMultiFieldBlob& CMultiFieldBlob::operator=(const CMultiFieldBlob& other) {
    if (this != &other) {
        CMultiFieldBlob copy(other);
        Swap(copy);
    }
    return *this;
}

CMultiFieldBlob::~CMultiFieldBlob() {
    if (m_uNumRegisteredChildren != 0) {
        KORVO_CHECK(m_uNumRegisteredChildren == 0, cszSource, 1);
        // Children that outlive their parent keep a private copy of their image.
        for (auto& e : m_Index)
            if (e.m_pChildBlob != nullptr) e.m_pChildBlob->DetachFromParent();
    }
    if (m_eMemoryOwnership == eChildBlobReferingToMemoryInParent) {
        // A compressed or encrypted child leaves its field in that form, so
        // that opening an encrypted record never leaves its plaintext behind
        // in the parent.
        if (m_pParentBlob != nullptr && m_eAutoPreprocessCode != ePlaintext && MainIsPlaintext()) {
            try {
                uint32_t uIgnored = 0;
                GetSerializedImage(&uIgnored);
            } catch (...) {
                KORVO_CHECK(!"child field written back in its output form", cszSource, 7);
            }
        }
        UnregisterFromParent();
    }
    CloseMappedFile(false);
    ReleaseStorage();
}

void CMultiFieldBlob::UnregisterFromParent() noexcept {
    if (m_pParentBlob == nullptr) return;
    auto& entry = m_pParentBlob->m_Index[m_uIndexPosInParent];
    KORVO_CHECK(entry.m_pChildBlob == this, cszSource, 2);
    if (entry.m_pChildBlob == this) {
        entry.m_pChildBlob = nullptr;
        --m_pParentBlob->m_uNumRegisteredChildren;
    }
    m_pParentBlob = nullptr;
}

void CMultiFieldBlob::DetachFromParent() noexcept {
    uint8_t* p = Image();
    uint64_t uLength = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    CMallocPtr copy = AllocZeroed(uLength);
    if (copy) std::memcpy(copy.get(), p, size_t(uLength));
    UnregisterFromParent();
    if (!copy) {  // out of memory: fall back to a valid empty blob
        m_eMemoryOwnership = eCopyOnWrite;
        m_pSerializedBlob = const_cast<uint8_t*>(cEmptyBlobImage);
        m_Index.clear();
        uLength = cuSizeOfBlobHeader;
    } else {
        m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
        m_pSerializedBlob = copy.release();
    }
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uLength);
    m_uSizeOfUnusedAreaAfterEndOfBlob = 0;
}

void CMultiFieldBlob::ReleaseStorage(const void* pKeep) noexcept {
    if (m_eCacheState == eCachedMallocedPreprocessedVersion || m_eCacheState == eCachedMallocedPlaintextVersion) {
        if (m_pCachedSerializedBlob != pKeep) std::free(m_pCachedSerializedBlob);
    }
    m_pCachedSerializedBlob = nullptr;
    m_eCacheState = eCacheEmpty;
    m_uSizeOfCacheIncludingUnusedAreaAtEnd = 0;
    m_uSizeOfUnusedCacheAfterEndOfBlob = 0;
    if (m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob && m_pSerializedBlob != pKeep)
        std::free(m_pSerializedBlob);
    m_pSerializedBlob = nullptr;
}

void CMultiFieldBlob::Swap(CMultiFieldBlob& other) noexcept {
    if (this == &other) return;
    // A child's parent entry and the children's parent pointers follow the state.
    std::swap(m_pParentBlob, other.m_pParentBlob);
    std::swap(m_uIndexPosInParent, other.m_uIndexPosInParent);
    std::swap(m_eMemoryOwnership, other.m_eMemoryOwnership);
    std::swap(m_pSerializedBlob, other.m_pSerializedBlob);
    std::swap(m_Index, other.m_Index);
    std::swap(m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd, other.m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd);
    std::swap(m_uSizeOfUnusedAreaAfterEndOfBlob, other.m_uSizeOfUnusedAreaAfterEndOfBlob);
    std::swap(m_uGrowthReserve, other.m_uGrowthReserve);
    std::swap(m_uNumRegisteredChildren, other.m_uNumRegisteredChildren);
    std::swap(m_bChildrenModified, other.m_bChildrenModified);
    std::swap(m_pMappedFile, other.m_pMappedFile);
    std::swap(m_uSizeOfExistingFile, other.m_uSizeOfExistingFile);
    std::swap(m_bMappedFileEnlarged, other.m_bMappedFileEnlarged);
    std::swap(m_eMemoryMappedFileAccessMode, other.m_eMemoryMappedFileAccessMode);
    std::swap(m_eCacheState, other.m_eCacheState);
    std::swap(m_pCachedSerializedBlob, other.m_pCachedSerializedBlob);
    std::swap(m_uSizeOfCacheIncludingUnusedAreaAtEnd, other.m_uSizeOfCacheIncludingUnusedAreaAtEnd);
    std::swap(m_uSizeOfUnusedCacheAfterEndOfBlob, other.m_uSizeOfUnusedCacheAfterEndOfBlob);
    std::swap(m_eAutoPreprocessCode, other.m_eAutoPreprocessCode);
    std::swap(m_bHaveKey, other.m_bHaveKey);
    std::swap(m_au8AESKey, other.m_au8AESKey);
    std::swap(m_au8AESIV, other.m_au8AESIV);
    std::swap(m_u16AutoZLibCompressionLevel, other.m_u16AutoZLibCompressionLevel);
    for (CMultiFieldBlob* p : {this, &other}) {
        for (auto& e : p->m_Index)
            if (e.m_pChildBlob != nullptr) e.m_pChildBlob->m_pParentBlob = p;
        if (p->m_pParentBlob != nullptr) p->m_pParentBlob->m_Index[p->m_uIndexPosInParent].m_pChildBlob = p;
    }
}

// ---- parsing ------------------------------------------------------------------

void CMultiFieldBlob::InitFromImage(const void* pSerialized, uint32_t uExpectedSize, const uint8_t* pDecryptionKey) {
    if (pSerialized == nullptr) ThrowInvalid("CMultiFieldBlob(pSerialized): Null pSerialized");
    if (uExpectedSize < cuSizeOfBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage");
    const auto* p = static_cast<const uint8_t*>(pSerialized);
    if (p[cuOffFormat] != cu8BinaryFormatCode) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode");
    uint64_t uImage = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    if (uImage > uExpectedSize)
        ThrowInvalid("CMultiFieldBlob(pSerialized): BlobHeader says larger than SizeOfBlobBufferIncludingUnusedGrowthArea");
    m_pSerializedBlob = const_cast<uint8_t*>(p);  // written only for ownership 3 and 6
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uExpectedSize;
    m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uExpectedSize - uImage);
    UnpreprocessBlob(pDecryptionKey);
    BuildIndex();
    CheckInvariants();
}

void CMultiFieldBlob::BuildIndex() {
    const uint8_t* p = Image();
    uint32_t uSize = LoadLE32(p + cuOffSize);
    if (uSize < cuSizeOfBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid SizeOfSerializedBlob");
    m_Index.clear();
    // uSize lies inside the buffer (checked against the real length before).
    CByteReader reader(p + cuSizeOfBlobHeader, uSize - cuSizeOfBlobHeader);
    while (reader.Remaining() > 0) {
        uint32_t uOffset = uint32_t(cuSizeOfBlobHeader + reader.Position());
        uint16_t uNameLength = 0;
        uint32_t uDataLength = 0;
        if (reader.Remaining() < cuSizeOfFieldHeader)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Partial field header at end of record");
        reader.ReadLE16(uNameLength);
        reader.ReadLE32(uDataLength);
        if (uint64_t(uNameLength) + uDataLength > reader.Remaining())
            ThrowInvalid("CMultiFieldBlob(pSerialized): Bad field - extends past end of blob");
        reader.Skip(size_t(uNameLength) + uDataLength);
        m_Index.push_back({uOffset, nullptr});
    }
    auto less = [p](const TFieldHeaderOffset& a, const TFieldHeaderOffset& b) {
        return CompareNames(p + a.m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + a.m_uOffset),
                            p + b.m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + b.m_uOffset)) < 0;
    };
    std::sort(m_Index.begin(), m_Index.end(), less);
    for (size_t i = 1; i < m_Index.size(); ++i)
        if (!less(m_Index[i - 1], m_Index[i]))
            throw CFieldAlreadyExistsException("CMultiFieldBlob(pSerialized): FieldId defined twice");
}

// ---- plaintext and output forms -----------------------------------------------

void CMultiFieldBlob::SetCache(uint8_t* pCache, ECacheState eState) noexcept {
    if (m_eCacheState == eCachedMallocedPreprocessedVersion || m_eCacheState == eCachedMallocedPlaintextVersion)
        std::free(m_pCachedSerializedBlob);
    m_pCachedSerializedBlob = pCache;
    m_eCacheState = pCache == nullptr ? eCacheEmpty : eState;
    m_uSizeOfCacheIncludingUnusedAreaAtEnd =
        pCache == nullptr ? 0 : LoadLE32(pCache + cuOffSize) + LoadLE32(pCache + cuOffSpare);
    m_uSizeOfUnusedCacheAfterEndOfBlob = 0;
}

void CMultiFieldBlob::DiscardCache() noexcept { SetCache(nullptr, eCacheEmpty); }

const uint8_t* CMultiFieldBlob::CachedImage(uint32_t* puLength) const noexcept {
    *puLength = m_pCachedSerializedBlob == nullptr
                    ? 0
                    : LoadLE32(m_pCachedSerializedBlob + cuOffSize) + LoadLE32(m_pCachedSerializedBlob + cuOffSpare);
    return m_pCachedSerializedBlob;
}

void CMultiFieldBlob::UnpreprocessBlob(const uint8_t* pDecryptionKey) {
    if (MainIsPlaintext()) {
        if (m_eMemoryOwnership != eMakeCopyOfSerializedBlob) return;
        // The private copy, with room to grow. Its header is rewritten below,
        // so the size must cover at least the header.
        uint32_t uSize = HeaderSize();
        if (uSize < cuSizeOfBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid SizeOfSerializedBlob");
        uint32_t uSpare = std::max(HeaderSpare(), m_uGrowthReserve);
        uint64_t uTotal = uint64_t(uSize) + uSpare;
        if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
        CMallocPtr p = AllocZeroed(uTotal);
        if (!p) throw CRuntimeError("CMultiFieldBlob(pSerialized): Failed to malloc plaintext version of encrypted blob", cStaticText);
        std::memcpy(p.get(), Image(), uSize);
        StoreLE32(p.get() + cuOffSpare, uSpare);
        m_pSerializedBlob = p.release();
        m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
        m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uTotal);
        m_uSizeOfUnusedAreaAfterEndOfBlob = 0;
        return;
    }
    uint32_t uLength = 0;
    uint8_t* pPlain = nullptr;
    if (m_eCacheState == eCachedMallocedPlaintextVersion) {
        pPlain = m_pCachedSerializedBlob;  // handed over below
        m_pCachedSerializedBlob = nullptr;
        m_eCacheState = eCacheEmpty;
        uLength = LoadLE32(pPlain + cuOffSize) + LoadLE32(pPlain + cuOffSpare);
    } else {
        pPlain = DecodePreprocessed(pDecryptionKey, &uLength);
    }
    PlacePlaintext(pPlain, uLength);
}

uint8_t* CMultiFieldBlob::DecodePreprocessed(const uint8_t* pDecryptionKey, uint32_t* puLength) {
    const uint8_t* p = Image();
    uint8_t u8Code = p[cuOffCode];
    uint32_t uSize = LoadLE32(p + cuOffSize);
    uint32_t uSpare = LoadLE32(p + cuOffSpare);
    // uSize bytes from p lie inside the buffer (checked on construction).
    // The private copy of ownership 1 gets room to grow.
    auto RaisedSpare = [this](uint32_t uPlainSpare) {
        return m_eMemoryOwnership == eMakeCopyOfSerializedBlob ? std::max(uPlainSpare, m_uGrowthReserve) : uPlainSpare;
    };
    if (u8Code == eZLibCompressed) {
        if (uSpare != 0) ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #1");
        if (uSize <= cuSizeOfCompressedBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #2");
        uint32_t uPlainSize = LoadLE32(p + cuOffCompressedPlainSize);
        uint32_t uPlainSpare = LoadLE32(p + cuOffCompressedPlainSpare);
        uint16_t uLevel = LoadLE16(p + cuOffCompressedLevel);
        if (uPlainSize < cuSizeOfBlobHeader || uLevel < 1 || uLevel > 9 ||
            uint64_t(uPlainSize) + uPlainSpare > cuMaxImage)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3");
        uint64_t uStream = uSize - cuSizeOfCompressedBlobHeader;
        if (uPlainSize > uStream * cuMaxZLibRatio + 64) throw CPreprocessingFailedException("ZLib decompression failed");
        uint32_t uNewSpare = RaisedSpare(uPlainSpare);
        uint64_t uTotal = uint64_t(uPlainSize) + uNewSpare;
        if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
        CMallocPtr plain = AllocZeroed(uTotal);
        if (!plain) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
        uLongf uOut = uPlainSize;
        int rc = ::uncompress(plain.get(), &uOut, p + cuSizeOfCompressedBlobHeader, uLong(uStream));
        if (rc != Z_OK || uOut != uPlainSize) throw CPreprocessingFailedException("ZLib decompression failed");
        const uint8_t* q = plain.get();
        if (q[cuOffFormat] != cu8BinaryFormatCode || q[cuOffCode] != ePlaintext || LoadLE32(q + cuOffSize) != uPlainSize ||
            LoadLE32(q + cuOffSpare) != uPlainSpare)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader");
        StoreLE32(plain.get() + cuOffSpare, uNewSpare);
        m_eAutoPreprocessCode = eZLibCompressed;
        m_u16AutoZLibCompressionLevel = uLevel;
        *puLength = uint32_t(uTotal);
        return plain.release();
    }
    if (u8Code == eAES128) {
        const uint8_t* pKey = pDecryptionKey != nullptr ? pDecryptionKey : (m_bHaveKey ? m_au8AESKey : nullptr);
        if (pKey == nullptr)
            throw CRequiresDecryptionKeyException("CMultiFieldBlob(pSerialized): No decryption key supplied for encrypted blob");
        if (uSpare != 0) ThrowInvalid("CMultiFieldBlob(pSerialized): Bad EncryptedBlob header");
        if (uSize <= cuSizeOfEncryptedBlobHeader + cuSizeOfEncryptionMAC)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Bad AES128 encryption header");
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
        ComputeMAC(pKey, p + cuOffEncryptedPlainSize, size_t(uCipher) + cuSizeOfEncryptedBlobHeader - cuOffEncryptedPlainSize,
                   au8Mac);
        if (!CryptoPP::VerifyBufsEqual(au8Mac, pCipher + uCipher, sizeof au8Mac))
            ThrowInvalid("CMultiFieldBlob(pSerialized): decrypted blob failed MAC");
        uint8_t au8Key[cuAESKeySize];
        uint8_t au8IV[cuAESBlockSize];
        std::memcpy(au8Key, pKey, sizeof au8Key);
        std::memcpy(au8IV, p + cuOffEncryptedIV, sizeof au8IV);
        CMallocPtr plain = AllocZeroed(uCipher);
        if (!plain) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
        size_t uDecrypted = 0;
        try {
            CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(au8Key, sizeof au8Key, au8IV);
            CryptoPP::ArraySink* pSink = new CryptoPP::ArraySink(plain.get(), uCipher);
            CryptoPP::StreamTransformationFilter filter(decryption, pSink,
                                                        CryptoPP::StreamTransformationFilter::PKCS_PADDING);
            filter.Put(pCipher, uCipher);
            filter.MessageEnd();
            uDecrypted = size_t(pSink->TotalPutLength());
        } catch (const CryptoPP::Exception&) {
            ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader");
        }
        const uint8_t* q = plain.get();
        if (uDecrypted != uPlain || q[cuOffFormat] != cu8BinaryFormatCode || q[cuOffCode] != ePlaintext ||
            uint64_t(LoadLE32(q + cuOffSize)) + LoadLE32(q + cuOffSpare) != uPlain)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader");
        uint32_t uPlainSize = LoadLE32(q + cuOffSize);
        uint32_t uNewSpare = RaisedSpare(LoadLE32(q + cuOffSpare));
        uint64_t uTotal = uint64_t(uPlainSize) + uNewSpare;
        if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
        if (uTotal > uCipher) {
            uint8_t* pBigger = static_cast<uint8_t*>(std::realloc(plain.get(), size_t(uTotal)));
            if (pBigger == nullptr) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
            (void)plain.release();
            plain.reset(pBigger);
            std::memset(pBigger + uCipher, 0, size_t(uTotal - uCipher));
        }
        // The padding bytes behind the plaintext are not part of the image.
        if (uTotal > uPlain) std::memset(plain.get() + uPlain, 0, size_t(uTotal - uPlain));
        StoreLE32(plain.get() + cuOffSpare, uNewSpare);
        m_eAutoPreprocessCode = eAES128;
        m_u16AutoZLibCompressionLevel = 0;
        std::memcpy(m_au8AESKey, au8Key, sizeof au8Key);
        std::memcpy(m_au8AESIV, au8IV, sizeof au8IV);
        m_bHaveKey = true;
        *puLength = uint32_t(uTotal);
        return plain.release();
    }
    ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid m_u8PreprocessedFormatCode");
}

void CMultiFieldBlob::PlacePlaintext(uint8_t* pPlain, uint32_t uLength) {
    CMallocPtr plain(pPlain);
    uint8_t* pMain = Image();
    uint32_t uMainLength = LoadLE32(pMain + cuOffSize) + LoadLE32(pMain + cuOffSpare);
    switch (m_eMemoryOwnership) {
        case eMakeCopyOfSerializedBlob:
            // The caller's preprocessed image is not needed any more.
            m_pSerializedBlob = plain.release();
            m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
            DiscardCache();
            break;
        case eCopyOnWrite:
            SetCache(pMain, eCachePtrIsCopyOnWritePreprocessedVersion);
            m_pSerializedBlob = plain.release();
            m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
            break;
        case eTakeOwnershipOfMallocedSerializedBlob:
            SetCache(pMain, eCachedMallocedPreprocessedVersion);
            m_pSerializedBlob = plain.release();
            break;
        case eChildBlobReferingToMemoryInParent: {
            CMallocPtr preprocessed = AllocZeroed(uMainLength);
            if (!preprocessed) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
            std::memcpy(preprocessed.get(), pMain, uMainLength);
            ReplaceOwnFieldInParent(plain.get(), uLength);
            SetCache(preprocessed.release(), eCachedMallocedPreprocessedVersion);
            return;  // a child owns no buffer
        }
        case eMemoryMappedFile:
        case eFixedSizeUnowned: {
            if (uLength > m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd) throw CUnableToGrowBlobException();
            CMallocPtr preprocessed = AllocZeroed(uMainLength);
            if (!preprocessed) throw CRuntimeError("CMultiFieldBlob::UnpreprocessBlob(): realloc() failed", cStaticText);
            std::memcpy(preprocessed.get(), pMain, uMainLength);
            std::memcpy(m_pSerializedBlob, plain.get(), uLength);
            if (uMainLength > uLength) std::memset(m_pSerializedBlob + uLength, 0, uMainLength - uLength);
            m_uSizeOfUnusedAreaAfterEndOfBlob = m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd - uLength;
            SetCache(preprocessed.release(), eCachedMallocedPreprocessedVersion);
            return;
        }
    }
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uLength;
    m_uSizeOfUnusedAreaAfterEndOfBlob = 0;
}

void CMultiFieldBlob::ReplaceOwnFieldInParent(const uint8_t* pImage, uint32_t uLength) {
    CMultiFieldBlob* pParent = m_pParentBlob;
    uint32_t uPos = m_uIndexPosInParent;
    uint32_t uOld = LoadLE32(pParent->Image() + pParent->m_Index[uPos].m_uOffset + 2);
    int64_t iDelta = int64_t(uLength) - int64_t(uOld);
    pParent->RecursivelyEnsureSizeOfSpareCapacity(iDelta > 0 ? uint64_t(iDelta) : 0, pParent->m_uGrowthReserve);
    pParent->ResizeField(uPos, iDelta);
    std::memcpy(pParent->Image() + pParent->FieldDataOffset(uPos), pImage, uLength);
}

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

uint8_t* CMultiFieldBlob::BuildOutputImage(uint32_t* puLength) {
    const uint8_t* p = Image();
    uint32_t uSize = LoadLE32(p + cuOffSize);
    uint32_t uSpare = LoadLE32(p + cuOffSpare);
    if (m_eAutoPreprocessCode == eZLibCompressed) {
        uLong uBound = ::compressBound(uSize);
        CMallocPtr out = AllocZeroed(uint64_t(cuSizeOfCompressedBlobHeader) + uBound);
        if (!out) throw CRuntimeError("CMultiFieldBlob::PreprocessBlob(): realloc() failed", cStaticText);
        uLongf uStream = uBound;
        if (::compress2(out.get() + cuSizeOfCompressedBlobHeader, &uStream, p, uSize, m_u16AutoZLibCompressionLevel) != Z_OK)
            throw CPreprocessingFailedException("ZLib compression failed");
        uint64_t uTotal = uint64_t(cuSizeOfCompressedBlobHeader) + uStream;
        if (uTotal >= uSize) return nullptr;  // no gain: the plaintext is the output
        uint8_t* q = out.get();
        q[cuOffFormat] = cu8BinaryFormatCode;
        q[cuOffCode] = eZLibCompressed;
        StoreLE32(q + cuOffSize, uint32_t(uTotal));
        StoreLE32(q + cuOffSpare, 0);
        StoreLE32(q + cuOffCompressedPlainSize, uSize);
        StoreLE32(q + cuOffCompressedPlainSpare, uSpare);
        StoreLE16(q + cuOffCompressedLevel, m_u16AutoZLibCompressionLevel);
        *puLength = uint32_t(uTotal);
        return out.release();
    }
    // AES-128-CBC with PKCS #7 padding, then HMAC-SHA1 over P, IV and ciphertext.
    uint64_t uPlain = uint64_t(uSize) + uSpare;
    uint64_t uCipher = (uPlain + cuAESBlockSize) & ~uint64_t(cuAESBlockSize - 1);
    uint64_t uTotal = uCipher + cuSizeOfEncryptedBlobHeader + cuSizeOfEncryptionMAC;
    if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
    CMallocPtr out = AllocZeroed(uTotal);
    if (!out) throw CRuntimeError("CMultiFieldBlob::PreprocessBlob(): realloc() failed", cStaticText);
    uint8_t* q = out.get();
    // A fresh IV for every new ciphertext: reusing one would show which
    // leading blocks two versions of the record have in common.
    GenerateBlobRandomBytes(m_au8AESIV, sizeof m_au8AESIV);
    q[cuOffFormat] = cu8BinaryFormatCode;
    q[cuOffCode] = eAES128;
    StoreLE32(q + cuOffSize, uint32_t(uTotal));
    StoreLE32(q + cuOffSpare, 0);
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
    ComputeMAC(m_au8AESKey, q + cuOffEncryptedPlainSize,
               size_t(uCipher) + cuSizeOfEncryptedBlobHeader - cuOffEncryptedPlainSize,
               q + cuSizeOfEncryptedBlobHeader + uCipher);
    *puLength = uint32_t(uTotal);
    return out.release();
}

void CMultiFieldBlob::PreprocessBlob() {
    if (m_eAutoPreprocessCode == ePlaintext || !MainIsPlaintext()) return;
    if (m_eCacheState == eCachedMallocedPreprocessedVersion || m_eCacheState == eCachePtrIsCopyOnWritePreprocessedVersion) {
        // Already made and still current.
    } else {
        uint32_t uLength = 0;
        uint8_t* pOut = BuildOutputImage(&uLength);
        if (pOut == nullptr) return;  // plaintext is the output form
        SetCache(pOut, eCachedMallocedPreprocessedVersion);
    }
    // A child, a mapped file and a fixed buffer hold the output form in place;
    // not while children point into the plaintext.
    bool bPlaceInPlace = m_eMemoryOwnership == eChildBlobReferingToMemoryInParent ||
                         m_eMemoryOwnership == eMemoryMappedFile || m_eMemoryOwnership == eFixedSizeUnowned;
    if (bPlaceInPlace && m_uNumRegisteredChildren == 0) {
        uint32_t uLength = 0;
        const uint8_t* pOut = CachedImage(&uLength);
        PlaceOutputImage(pOut, uLength);
    }
}

void CMultiFieldBlob::PlaceOutputImage(const uint8_t* pImage, uint32_t uLength) {
    uint8_t* pMain = Image();
    uint32_t uPlainLength = LoadLE32(pMain + cuOffSize) + LoadLE32(pMain + cuOffSpare);
    CMallocPtr plain = AllocZeroed(uPlainLength);
    if (!plain) throw CRuntimeError("CMultiFieldBlob::PreprocessBlob(): realloc() failed", cStaticText);
    std::memcpy(plain.get(), pMain, uPlainLength);
    if (m_eMemoryOwnership == eChildBlobReferingToMemoryInParent) {
        ReplaceOwnFieldInParent(pImage, uLength);
    } else {
        if (uLength > m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd) throw CUnableToGrowBlobException();
        std::memmove(m_pSerializedBlob, pImage, uLength);
        if (uPlainLength > uLength) std::memset(m_pSerializedBlob + uLength, 0, uPlainLength - uLength);
        m_uSizeOfUnusedAreaAfterEndOfBlob = m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd - uLength;
    }
    SetCache(plain.release(), eCachedMallocedPlaintextVersion);
}

const uint8_t* CMultiFieldBlob::GetSerializedImage(uint32_t* puLength) {
    if (!MainIsPlaintext()) {
        if (m_eAutoPreprocessCode != ePlaintext) {  // output form is current
            *puLength = HeaderSize() + HeaderSpare();
            return Image();
        }
        UnpreprocessBlob();
    }
    PreprocessChildren();
    PreprocessBlob();
    if (MainIsPlaintext() && m_eAutoPreprocessCode != ePlaintext &&
        (m_eCacheState == eCachedMallocedPreprocessedVersion || m_eCacheState == eCachePtrIsCopyOnWritePreprocessedVersion))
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
    if (uLevel < 1 || uLevel > 9) throw CBlobException("CMultiFieldBlob::SetAutoZLibCompression(): invalid compression level");
    if (m_eAutoPreprocessCode == eZLibCompressed && m_u16AutoZLibCompressionLevel == uLevel) return;
    UnpreprocessBlob();
    m_eAutoPreprocessCode = eZLibCompressed;
    m_u16AutoZLibCompressionLevel = uLevel;
    OnModified();
}

void CMultiFieldBlob::SetAutoAES128Encryption(const uint8_t* pKey) {
    if (pKey == nullptr) throw CBlobException("CMultiFieldBlob::SetAutoAES128Encryption(): Null key");
    UnpreprocessBlob();
    std::memcpy(m_au8AESKey, pKey, sizeof m_au8AESKey);
    m_bHaveKey = true;
    m_eAutoPreprocessCode = eAES128;
    m_u16AutoZLibCompressionLevel = 0;
    OnModified();
}

void CMultiFieldBlob::ClearAutoPreprocessing() noexcept {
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

// ---- lookup and access ------------------------------------------------------------

bool CMultiFieldBlob::Lookup(const uint8_t* pName, size_t uNameLength, uint32_t* puPos) {
    const uint8_t* p = Image();
    auto it = std::lower_bound(m_Index.begin(), m_Index.end(), 0, [&](const TFieldHeaderOffset& e, int) {
        return CompareNames(p + e.m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + e.m_uOffset), pName, uNameLength) < 0;
    });
    *puPos = uint32_t(it - m_Index.begin());
    return it != m_Index.end() &&
           CompareNames(p + it->m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + it->m_uOffset), pName, uNameLength) == 0;
}

uint32_t CMultiFieldBlob::GetNumFields() {
    UnpreprocessBlob();
    return uint32_t(m_Index.size());
}

const uint8_t* CMultiFieldBlob::FindField(const CFieldName& name, uint32_t* puDataLength, uint32_t* puIndexPosition) {
    UnpreprocessBlob();
    uint32_t uPos = 0;
    if (name.Length() > 0xFFFF || !Lookup(name.Data(), name.Length(), &uPos)) {
        if (puDataLength != nullptr) *puDataLength = 0;
        return nullptr;
    }
    if (puIndexPosition != nullptr) *puIndexPosition = uPos;
    return GetFieldData(uPos, puDataLength);
}

uint8_t* CMultiFieldBlob::FindFieldForUpdate(const CFieldName& name, uint32_t* puDataLength) {
    UnpreprocessBlob();
    uint32_t uPos = 0;
    if (name.Length() > 0xFFFF || !Lookup(name.Data(), name.Length(), &uPos)) {
        if (puDataLength != nullptr) *puDataLength = 0;
        return nullptr;
    }
    CheckFieldChangeAllowed(uPos);
    RecursivelyEnsureSizeOfSpareCapacity(0, m_uGrowthReserve);  // a private, writable image
    OnModified();
    uint8_t* p = Image();
    if (puDataLength != nullptr) *puDataLength = LoadLE32(p + m_Index[uPos].m_uOffset + 2);
    return p + FieldDataOffset(uPos);
}

const uint8_t* CMultiFieldBlob::GetFieldName(uint32_t uIndexPosition, uint16_t* puNameLength) {
    UnpreprocessBlob();
    if (uIndexPosition >= m_Index.size()) throw CBlobException("CMultiFieldBlob: Invalid index position");
    const uint8_t* p = Image() + m_Index[uIndexPosition].m_uOffset;
    if (puNameLength != nullptr) *puNameLength = LoadLE16(p);
    return p + cuSizeOfFieldHeader;
}

const uint8_t* CMultiFieldBlob::GetFieldData(uint32_t uIndexPosition, uint32_t* puDataLength) {
    UnpreprocessBlob();
    if (uIndexPosition >= m_Index.size()) throw CBlobException("CMultiFieldBlob: Invalid index position");
    const uint8_t* p = Image();
    if (puDataLength != nullptr) *puDataLength = LoadLE32(p + m_Index[uIndexPosition].m_uOffset + 2);
    return p + FieldDataOffset(uIndexPosition);
}

uint32_t CMultiFieldBlob::GetNumericFieldName(uint32_t uIndexPosition) {
    uint16_t uLength = 0;
    const uint8_t* p = GetFieldName(uIndexPosition, &uLength);
    if (uLength != 4) throw CFieldNameNotNumeriCBlobException();
    return LoadLE32(p);
}

const char* CMultiFieldBlob::GetFieldDataAsCString(uint32_t uIndexPosition) {
    uint32_t uLength = 0;
    const uint8_t* p = GetFieldData(uIndexPosition, &uLength);
    if (uLength == 0 || p[uLength - 1] != 0) throw CStringFieldNotTerminatedException();
    return reinterpret_cast<const char*>(p);
}

namespace {
template <typename T, typename Load>
bool GetFixed(CMultiFieldBlob& blob, const CMultiFieldBlob::CFieldName& name, T* pValue, Load load) {
    uint32_t uLength = 0;
    const uint8_t* p = blob.FindField(name, &uLength);
    if (p == nullptr) return false;
    if (uLength != sizeof(T)) throw CMultiFieldBlob::CBlobException("CMultiFieldBlob: Field has wrong size");
    *pValue = static_cast<T>(load(p));
    return true;
}
}  // namespace

bool CMultiFieldBlob::GetFieldAsU32(const CFieldName& name, uint32_t* pu32Value) {
    return GetFixed(*this, name, pu32Value, LoadLE32);
}
bool CMultiFieldBlob::GetFieldAsU16(const CFieldName& name, uint16_t* pu16Value) {
    return GetFixed(*this, name, pu16Value, LoadLE16);
}
bool CMultiFieldBlob::GetFieldAsU8(const CFieldName& name, uint8_t* pu8Value) {
    return GetFixed(*this, name, pu8Value, [](const uint8_t* p) { return p[0]; });
}
bool CMultiFieldBlob::GetFieldAsU64(const CFieldName& name, uint64_t* pu64Value) {
    return GetFixed(*this, name, pu64Value, LoadLE64);
}
bool CMultiFieldBlob::GetFieldAsString(const CFieldName& name, std::string* pValue) {
    uint32_t uPos = 0;
    if (FindField(name, nullptr, &uPos) == nullptr) return false;
    *pValue = GetFieldDataAsCString(uPos);
    return true;
}

CMultiFieldBlob::TField CMultiFieldBlob::index_iterator_impl::Get() const {
    TField f{};
    f.uIndexPosition = m_uPos;
    f.pName = m_pBlob->GetFieldName(m_uPos, &f.uNameLength);
    f.pData = m_pBlob->GetFieldData(m_uPos, &f.uDataLength);
    return f;
}

CMultiFieldBlob::index_iterator CMultiFieldBlob::begin() {
    UnpreprocessBlob();
    return index_iterator(index_iterator_impl(this, 0));
}
CMultiFieldBlob::index_iterator CMultiFieldBlob::end() {
    UnpreprocessBlob();
    return index_iterator(index_iterator_impl(this, uint32_t(m_Index.size())));
}

// ---- edits ---------------------------------------------------------------------------

// The size bookkeeping that every change keeps (reported, never thrown).
void CMultiFieldBlob::CheckInvariants() const noexcept {
    const uint8_t* p = Image();
    uint64_t uImage = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    if (m_eMemoryOwnership == eChildBlobReferingToMemoryInParent) {
        KORVO_CHECK(m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd == 0 && m_uSizeOfUnusedAreaAfterEndOfBlob == 0, cszSource, 8);
        const uint8_t* pField = m_pParentBlob->Image() + m_pParentBlob->m_Index[m_uIndexPosInParent].m_uOffset;
        KORVO_CHECK(uImage == LoadLE32(pField + 2), cszSource, 9);
    } else {
        KORVO_CHECK(uImage + m_uSizeOfUnusedAreaAfterEndOfBlob == m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd, cszSource, 10);
    }
    if (m_pCachedSerializedBlob != nullptr) KORVO_CHECK(m_uSizeOfCacheIncludingUnusedAreaAtEnd >= cuSizeOfBlobHeader, cszSource, 11);
    KORVO_CHECK(m_uNumRegisteredChildren == 0 || MainIsPlaintext(), cszSource, 12);
}

void CMultiFieldBlob::OnModified() noexcept {
    DiscardCache();
    CheckInvariants();
    for (CMultiFieldBlob* p = m_pParentBlob; p != nullptr; p = p->m_pParentBlob) {
        p->m_bChildrenModified = true;
        p->DiscardCache();
    }
}

void CMultiFieldBlob::RenumberChildren() noexcept {
    if (m_uNumRegisteredChildren == 0) return;
    for (size_t i = 0; i < m_Index.size(); ++i)
        if (m_Index[i].m_pChildBlob != nullptr) m_Index[i].m_pChildBlob->m_uIndexPosInParent = uint32_t(i);
}

void CMultiFieldBlob::CheckFieldChangeAllowed(uint32_t uIndexPosition) const {
    if (m_Index[uIndexPosition].m_pChildBlob != nullptr) throw CAttemptToUpdateFieldWithRegisteredChildException();
}

void CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(uint64_t uRequired, uint64_t uExtra) {
    uint32_t uSize = HeaderSize();
    uint32_t uSpare = HeaderSpare();
    switch (m_eMemoryOwnership) {
        case eCopyOnWrite: {
            // The first change: a private copy with the required spare.
            uint64_t uTotal = uint64_t(uSize) + uRequired + uExtra;
            if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
            CMallocPtr p = AllocZeroed(uTotal);
            if (!p) throw CRuntimeError("CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): malloc() failed", cStaticText);
            std::memcpy(p.get(), m_pSerializedBlob, uSize);
            m_pSerializedBlob = p.release();
            m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
            SetHeaderSizes(uSize, uint32_t(uRequired));
            m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uTotal);
            m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uExtra);
            return;
        }
        case eMakeCopyOfSerializedBlob:  // converted on construction
        case eTakeOwnershipOfMallocedSerializedBlob:
        case eFixedSizeUnowned:
        case eMemoryMappedFile: {
            if (uRequired <= uSpare) return;
            uint64_t uMissing = uRequired - uSpare;
            if (uMissing <= m_uSizeOfUnusedAreaAfterEndOfBlob) {
                std::memset(m_pSerializedBlob + uSize + uSpare, 0, size_t(uMissing));
                m_uSizeOfUnusedAreaAfterEndOfBlob -= uint32_t(uMissing);
                SetHeaderSizes(uSize, uint32_t(uRequired));
                return;
            }
            if (m_eMemoryOwnership == eMemoryMappedFile) throw CUnableToGrowBlobException();
            if (m_eMemoryOwnership == eFixedSizeUnowned)
                throw CRuntimeError("CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): attempt to grow eFixedSizeUnowned blob",
                                    cStaticText);
            uint64_t uTotal = uint64_t(uSize) + uRequired + uExtra;
            if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
            auto* p = static_cast<uint8_t*>(std::realloc(m_pSerializedBlob, size_t(uTotal)));
            if (p == nullptr) throw CRuntimeError("CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): realloc() failed", cStaticText);
            m_pSerializedBlob = p;
            std::memset(p + uSize + uSpare, 0, size_t(uTotal - uSize - uSpare));
            SetHeaderSizes(uSize, uint32_t(uRequired));
            m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uTotal);
            m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uExtra);
            return;
        }
        case eChildBlobReferingToMemoryInParent: {
            uint64_t uMissing = uRequired > uSpare ? uRequired - uSpare : 0;
            CMultiFieldBlob* pParent = m_pParentBlob;
            // Also makes a copy-on-write ancestor private before we write.
            pParent->RecursivelyEnsureSizeOfSpareCapacity(uMissing, pParent->m_uGrowthReserve + uExtra);
            if (uMissing == 0) return;
            pParent->ResizeField(m_uIndexPosInParent, int64_t(uMissing));
            SetHeaderSizes(uSize, uint32_t(uSpare + uMissing));
            return;
        }
    }
}

void CMultiFieldBlob::ResizeField(uint32_t uIndexPosition, int64_t iDelta) {
    if (iDelta == 0) return;
    uint8_t* p = Image();
    uint32_t uSize = LoadLE32(p + cuOffSize);
    uint32_t uSpare = LoadLE32(p + cuOffSpare);
    uint32_t uOffset = m_Index[uIndexPosition].m_uOffset;
    uint32_t uDataLength = LoadLE32(p + uOffset + 2);
    uint32_t uEnd = uOffset + cuSizeOfFieldHeader + LoadLE16(p + uOffset) + uDataLength;
    uint32_t uTail = uSize - uEnd;
    if (iDelta > 0) {
        uint32_t d = uint32_t(iDelta);
        KORVO_CHECK(d <= uSpare, cszSource, 4);
        std::memmove(p + uEnd + d, p + uEnd, uTail);
        std::memset(p + uEnd, 0, d);
        for (auto& e : m_Index)
            if (e.m_uOffset > uOffset) e.m_uOffset += d;
        StoreLE32(p + uOffset + 2, uDataLength + d);
        SetHeaderSizes(uSize + d, uSpare - d);
    } else {
        uint32_t d = uint32_t(-iDelta);
        std::memmove(p + uEnd - d, p + uEnd, uTail);
        std::memset(p + uSize - d, 0, d);
        for (auto& e : m_Index)
            if (e.m_uOffset > uOffset) e.m_uOffset -= d;
        StoreLE32(p + uOffset + 2, uDataLength - d);
        SetHeaderSizes(uSize - d, uSpare + d);
    }
    OnModified();
}

void CMultiFieldBlob::RemoveField(uint32_t uIndexPosition) {
    uint8_t* p = Image();
    uint32_t uSize = LoadLE32(p + cuOffSize);
    uint32_t uSpare = LoadLE32(p + cuOffSpare);
    uint32_t uOffset = m_Index[uIndexPosition].m_uOffset;
    uint32_t uLength = cuSizeOfFieldHeader + LoadLE16(p + uOffset) + LoadLE32(p + uOffset + 2);
    std::memmove(p + uOffset, p + uOffset + uLength, uSize - uOffset - uLength);
    std::memset(p + uSize - uLength, 0, uLength);
    m_Index.erase(m_Index.begin() + uIndexPosition);
    for (auto& e : m_Index)
        if (e.m_uOffset > uOffset) e.m_uOffset -= uLength;
    RenumberChildren();
    SetHeaderSizes(uSize - uLength, uSpare + uLength);
    OnModified();
}

namespace {
// Data that lies inside the image being edited would move under the copy.
struct CStableData {
    std::vector<uint8_t> Copy;
    const void* p;
    CStableData(const void* pData, uint32_t uLength, const uint8_t* pImage, uint64_t uImageBuffer) : p(pData) {
        auto* q = static_cast<const uint8_t*>(pData);
        if (uLength != 0 && q != nullptr && std::greater_equal<const uint8_t*>()(q, pImage) &&
            std::less<const uint8_t*>()(q, pImage + uImageBuffer)) {
            Copy.assign(q, q + uLength);
            p = Copy.data();
        }
    }
};
}  // namespace

void CMultiFieldBlob::AppendField(const CFieldName& name, const void* pData, uint32_t uDataLength) {
    uint64_t uLength = uint64_t(cuSizeOfFieldHeader) + name.Length() + uDataLength;
    RecursivelyEnsureSizeOfSpareCapacity(uLength, m_uGrowthReserve);
    uint8_t* p = Image();
    uint32_t uSize = LoadLE32(p + cuOffSize);
    uint32_t uSpare = LoadLE32(p + cuOffSpare);
    uint8_t* q = p + uSize;
    StoreLE16(q, uint16_t(name.Length()));
    StoreLE32(q + 2, uDataLength);
    if (name.Length() != 0) std::memcpy(q + cuSizeOfFieldHeader, name.Data(), name.Length());
    if (uDataLength != 0) std::memcpy(q + cuSizeOfFieldHeader + name.Length(), pData, uDataLength);
    SetHeaderSizes(uint32_t(uSize + uLength), uint32_t(uSpare - uLength));
    m_Index.push_back({uSize, nullptr});
}

// Private helpers that need the object's state.
class CMultiFieldBlobImpl {
public:
    // The buffer that holds a blob's bytes: the top-most ancestor's.
    static const uint8_t* RootBuffer(const CMultiFieldBlob& blob, uint64_t* puLength) noexcept {
        const CMultiFieldBlob* p = &blob;
        while (p->m_pParentBlob != nullptr) p = p->m_pParentBlob;
        uint64_t uImage = uint64_t(p->HeaderSize()) + p->HeaderSpare();
        *puLength = std::max<uint64_t>(p->m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd, uImage);
        return p->m_pSerializedBlob;
    }
};

namespace {
const uint8_t* RootBuffer(const CMultiFieldBlob& blob, uint64_t* puLength) noexcept {
    return CMultiFieldBlobImpl::RootBuffer(blob, puLength);
}
}  // namespace

void CMultiFieldBlob::AddField(const CFieldName& name, const void* pData, uint32_t uDataLength) {
    UnpreprocessBlob();
    if (name.Length() > 0xFFFF) throw CBlobException("CMultiFieldBlob::AddField(): Field name too long");
    if (pData == nullptr && uDataLength != 0) throw CBlobException("CMultiFieldBlob::AddField(): Null data");
    uint32_t uPos = 0;
    if (Lookup(name.Data(), name.Length(), &uPos))
        throw CFieldAlreadyExistsException("CMultiFieldBlob::AddField(): Field already exists");
    // The name may come from this blob's own image too.
    std::vector<uint8_t> nameCopy(name.Data(), name.Data() + name.Length());
    uint64_t uRoot = 0;
    const uint8_t* pRoot = RootBuffer(*this, &uRoot);
    CStableData data(pData, uDataLength, pRoot, uRoot);
    AppendField(CFieldName(nameCopy.data(), nameCopy.size()), data.p, uDataLength);
    // The new entry was appended; move it to its sorted place.
    TFieldHeaderOffset entry = m_Index.back();
    m_Index.pop_back();
    m_Index.insert(m_Index.begin() + uPos, entry);
    RenumberChildren();
    OnModified();
}

void CMultiFieldBlob::ReplaceFieldData(uint32_t uIndexPosition, const void* pData, uint32_t uDataLength) {
    CheckFieldChangeAllowed(uIndexPosition);
    if (pData == nullptr && uDataLength != 0) throw CBlobException("CMultiFieldBlob::UpdateField(): Null data");
    uint64_t uRoot = 0;
    const uint8_t* pRoot = RootBuffer(*this, &uRoot);
    CStableData data(pData, uDataLength, pRoot, uRoot);
    uint32_t uOld = LoadLE32(Image() + m_Index[uIndexPosition].m_uOffset + 2);
    int64_t iDelta = int64_t(uDataLength) - int64_t(uOld);
    RecursivelyEnsureSizeOfSpareCapacity(iDelta > 0 ? uint64_t(iDelta) : 0, m_uGrowthReserve);
    ResizeField(uIndexPosition, iDelta);
    if (uDataLength != 0) std::memcpy(Image() + FieldDataOffset(uIndexPosition), data.p, uDataLength);
    OnModified();
}

bool CMultiFieldBlob::AddOrUpdateField(const CFieldName& name, const void* pData, uint32_t uDataLength) {
    UnpreprocessBlob();
    uint32_t uPos = 0;
    if (name.Length() <= 0xFFFF && Lookup(name.Data(), name.Length(), &uPos)) {
        ReplaceFieldData(uPos, pData, uDataLength);
        return false;
    }
    AddField(name, pData, uDataLength);
    return true;
}

bool CMultiFieldBlob::AddOrUpdateFieldU32(const CFieldName& name, uint32_t u32Value) {
    uint8_t b[4];
    StoreLE32(b, u32Value);
    return AddOrUpdateField(name, b, sizeof b);
}
bool CMultiFieldBlob::AddOrUpdateFieldU16(const CFieldName& name, uint16_t u16Value) {
    uint8_t b[2];
    StoreLE16(b, u16Value);
    return AddOrUpdateField(name, b, sizeof b);
}
bool CMultiFieldBlob::AddOrUpdateFieldU8(const CFieldName& name, uint8_t u8Value) {
    return AddOrUpdateField(name, &u8Value, 1);
}
bool CMultiFieldBlob::AddOrUpdateFieldU64(const CFieldName& name, uint64_t u64Value) {
    uint8_t b[8];
    StoreLE64(b, u64Value);
    return AddOrUpdateField(name, b, sizeof b);
}
bool CMultiFieldBlob::AddOrUpdateFieldString(const CFieldName& name, std::string_view text) {
    if (text.size() >= cuMaxImage) throw CUnableToGrowBlobException();
    std::string terminated(text);
    return AddOrUpdateField(name, terminated.c_str(), uint32_t(terminated.size() + 1));
}

void CMultiFieldBlob::AddFields(const std::vector<TFieldToAdd>& fields) {
    UnpreprocessBlob();
    if (fields.empty()) return;
    // Every name is checked before anything changes, so a collision leaves
    // the blob as it was.
    std::vector<std::pair<const uint8_t*, size_t>> names;
    names.reserve(fields.size());
    uint64_t uTotal = 0;
    for (const auto& f : fields) {
        if (f.Name.Length() > 0xFFFF) throw CBlobException("CMultiFieldBlob::AddFields(): Field name too long");
        if (f.pData == nullptr && f.uDataLength != 0) throw CBlobException("CMultiFieldBlob::AddFields(): Null data");
        uint32_t uPos = 0;
        if (Lookup(f.Name.Data(), f.Name.Length(), &uPos))
            throw CFieldAlreadyExistsException("CMultiFieldBlob::AddFields(): duplicate field name");
        names.emplace_back(f.Name.Data(), f.Name.Length());
        uTotal += cuSizeOfFieldHeader + f.Name.Length() + uint64_t(f.uDataLength);
    }
    auto less = [](const std::pair<const uint8_t*, size_t>& a, const std::pair<const uint8_t*, size_t>& b) {
        return CompareNames(a.first, a.second, b.first, b.second) < 0;
    };
    std::sort(names.begin(), names.end(), less);
    for (size_t i = 1; i < names.size(); ++i)
        if (!less(names[i - 1], names[i]))
            throw CFieldAlreadyExistsException("CMultiFieldBlob::AddFields(): duplicate field name");
    if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
    // Names and data that point into this blob are copied before it moves.
    uint64_t uRoot = 0;
    const uint8_t* pRoot = RootBuffer(*this, &uRoot);
    std::vector<CStableData> stableNames, stableData;
    stableNames.reserve(fields.size());
    stableData.reserve(fields.size());
    for (const auto& f : fields) {
        stableNames.emplace_back(f.Name.Data(), uint32_t(f.Name.Length()), pRoot, uRoot);
        stableData.emplace_back(f.pData, f.uDataLength, pRoot, uRoot);
    }
    RecursivelyEnsureSizeOfSpareCapacity(uTotal, m_uGrowthReserve);
    for (size_t i = 0; i < fields.size(); ++i)
        AppendField(CFieldName(stableNames[i].p, fields[i].Name.Length()), stableData[i].p, fields[i].uDataLength);
    const uint8_t* p = Image();
    std::sort(m_Index.begin(), m_Index.end(), [p](const TFieldHeaderOffset& a, const TFieldHeaderOffset& b) {
        return CompareNames(p + a.m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + a.m_uOffset),
                            p + b.m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + b.m_uOffset)) < 0;
    });
    RenumberChildren();
    OnModified();
}

void CMultiFieldBlob::UpdateField(const CFieldName& name, const void* pData, uint32_t uDataLength) {
    UnpreprocessBlob();
    uint32_t uPos = 0;
    if (name.Length() > 0xFFFF || !Lookup(name.Data(), name.Length(), &uPos))
        throw CFieldDoesNotExistException("CMultiFieldBlob::UpdateField(): Field does not exist");
    ReplaceFieldData(uPos, pData, uDataLength);
}

void CMultiFieldBlob::UpdateField(const CFieldName& name, CMultiFieldBlob* pNewChild, bool bFailIfExists) {
    if (pNewChild == nullptr) throw CBlobException("CMultiFieldBlob::UpdateField(pNewChild): Null pNewChild");
    if (pNewChild == this) throw CBlobException("CMultiFieldBlob::UpdateField(pNewChild): a blob cannot hold itself");
    UnpreprocessBlob();
    uint32_t uPos = 0;
    bool bExists = name.Length() <= 0xFFFF && Lookup(name.Data(), name.Length(), &uPos);
    if (bExists && bFailIfExists)
        throw CFieldAlreadyExistsException("CMultiFieldBlob::UpdateField(pNewChild): duplicate field name");
    if (bExists) CheckFieldChangeAllowed(uPos);
    // Copied first: making the other's output form may move this blob's bytes
    // (when it is one of our children) and our change may move the other's.
    std::vector<uint8_t> image = pNewChild->GetSerializedImageCopy();
    UnpreprocessBlob();
    AddOrUpdateField(name, image.data(), uint32_t(image.size()));
}

void CMultiFieldBlob::AddEmptyChildField(const CFieldName& name) {
    AddField(name, cEmptyBlobImage, sizeof cEmptyBlobImage);
}

bool CMultiFieldBlob::DeleteField(const CFieldName& name) {
    UnpreprocessBlob();
    uint32_t uPos = 0;
    if (name.Length() > 0xFFFF || !Lookup(name.Data(), name.Length(), &uPos)) return false;
    CheckFieldChangeAllowed(uPos);
    RecursivelyEnsureSizeOfSpareCapacity(0, m_uGrowthReserve);
    RemoveField(uPos);
    return true;
}

// ---- memory-mapped file ----------------------------------------------------------------

namespace {
// True when the file holds nothing but zero bytes (or nothing at all): a
// creation that never finished, as older versions could leave behind after a
// crash or a full disk. Such a file is no record and is made anew.
bool IsNeverInitialised(platform::CMappedFile& file, uint64_t uFileSize) {
    uint8_t au8Buffer[4096];
    for (uint64_t uPos = 0; uPos < uFileSize;) {
        uint32_t uRead = 0;
        uint32_t uWant = uint32_t(std::min<uint64_t>(sizeof au8Buffer, uFileSize - uPos));
        if (!file.ReadAt(uPos, au8Buffer, uWant, &uRead) || uRead == 0) return false;
        for (uint32_t i = 0; i < uRead; ++i)
            if (au8Buffer[i] != 0) return false;
        uPos += uRead;
    }
    return true;
}

std::string WithLastError(const char* message) {
    uint32_t uError = GetLastWin32Error();
    return std::string(message) + ", Win32 Error " + std::to_string(uError) + " \"" + Win32ErrorText(uError) + "\"";
}
}  // namespace

void CMultiFieldBlob::OpenMappedFile(const std::string& fileName, uint32_t uSizeOfGrowthArea) {
    platform::CMappedFile& file = *m_pMappedFile;
    const bool bReadWrite = m_eMemoryMappedFileAccessMode == eReadWrite;
    const auto eAccess = bReadWrite ? platform::CMappedFile::eReadWrite : platform::CMappedFile::eReadOnly;
    uint64_t uFileSize = 0;
    bool bOpen = file.OpenExisting(fileName, eAccess);
    if (bOpen && bReadWrite && file.GetSize(&uFileSize) && uFileSize <= cuMaxMappedFileSize &&
        IsNeverInitialised(file, uFileSize)) {
        file.Close();
        if (!platform::DeleteFile(fileName))
            throw CFailedToOpenMemoryMappedFileException(
                WithLastError("CMultiFieldBlob(mem-mapped file): Failed to replace a file that was never initialised"));
        bOpen = false;
        SetLastWin32Error(cuErrorFileNotFound);
    }
    // Something other than a regular file at the name (a link, a FIFO, a
    // directory) is refused at once: waiting for it to go away does not help.
    auto throwIfNoRegularFile = [&] {
        if (file.TypeError() == EISDIR)
            ThrowMappedInvalid(("CMultiFieldBlob(mem-mapped file): " + fileName + " is a directory, not a file").c_str());
        if (file.TypeError() != 0)
            ThrowMappedInvalid(("CMultiFieldBlob(mem-mapped file): " + fileName + " is no regular file: " +
                                platform::RegularFileErrorText(file.TypeError()))
                                   .c_str());
    };
    if (!bOpen) {
        uint32_t uError = GetLastWin32Error();
        throwIfNoRegularFile();
        if (uError != cuErrorFileNotFound)
            throw CFailedToOpenMemoryMappedFileException(
                WithLastError("CMultiFieldBlob(mem-mapped file): Failed to open existing file"));
        if (!bReadWrite) ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): File does not exist and eReadOnly specified");
        // The new file is made whole (header written, on the device) before it
        // appears under its name; another process may have made it meanwhile.
        if (!file.CreateNew(fileName, cEmptyBlobImage, sizeof cEmptyBlobImage) &&
            (GetLastWin32Error() != cuErrorAlreadyExists || !file.OpenExisting(fileName, eAccess))) {
            if (GetLastWin32Error() == cuErrorSharingViolation)
                throw CFailedToOpenMemoryMappedFileException(
                    WithLastError("CMultiFieldBlob(mem-mapped file): Failed to open existing file"));
            throwIfNoRegularFile();
            ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): File does not exist and failed to create new file");
        }
    }
    if (!file.GetSize(&uFileSize) || uFileSize < cuSizeOfBlobHeader || uFileSize > cuMaxMappedFileSize)
        ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): Existing file too short or long to be a blob");
    uint8_t au8Header[cuSizeOfBlobHeader];
    uint32_t uRead = 0;
    if (!file.ReadAt(0, au8Header, sizeof au8Header, &uRead) || uRead != sizeof au8Header)
        ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): Failed to read blob header");
    if (au8Header[cuOffFormat] != cu8BinaryFormatCode) ThrowMappedInvalid("CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode");
    uint64_t uImage = uint64_t(LoadLE32(au8Header + cuOffSize)) + LoadLE32(au8Header + cuOffSpare);
    if (uImage > uFileSize) ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): Bad blob header");
    m_uSizeOfExistingFile = uFileSize;
    uint64_t uMapLength = uFileSize;
    if (bReadWrite) uMapLength = std::min<uint64_t>(std::max(uFileSize, uImage + uSizeOfGrowthArea), cuMaxMappedFileSize);

    if (bReadWrite && uMapLength > m_uSizeOfExistingFile) {
        // Reserves the growth area on the device. On a full disk the file is
        // mapped as it is, without room to grow: reading works, and a change
        // that needs more room fails with CUnableToGrowBlobException rather
        // than a write through the view finding no block (SIGBUS).
        if (file.Truncate(uMapLength)) {
            m_bMappedFileEnlarged = true;
        } else if (GetLastWin32Error() == cuErrorDiskFull) {
            uMapLength = uFileSize;
        } else {
            throw CBlobException("CMultiFieldBlob(mem-mapped file): Failed to open file");
        }
    }
    if (!file.Map(uMapLength)) throw CBlobException("CMultiFieldBlob(mem-mapped file): Failed to MapViewOfFile");
    m_pSerializedBlob = file.Data();
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uMapLength);
    m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uMapLength - uImage);
    UnpreprocessBlob();
    BuildIndex();
}

void CMultiFieldBlob::CloseMappedFile(bool bConstructionFailed) noexcept {
    if (!m_pMappedFile || !m_pMappedFile->IsOpen()) return;
    platform::CMappedFile& file = *m_pMappedFile;
    uint64_t uCut = m_uSizeOfExistingFile;
    if (!bConstructionFailed && file.Data() != nullptr) {
        const uint8_t* p = file.Data();
        uCut = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    }
    file.Unmap();
    m_pSerializedBlob = nullptr;
    // After a failed open the file goes back to its old length, if we changed it.
    if (m_eMemoryMappedFileAccessMode == eReadWrite && (!bConstructionFailed || m_bMappedFileEnlarged)) {
        KORVO_CHECK(uCut <= cuMaxMappedFileSize, cszSource, 5);
        if (uCut <= cuMaxMappedFileSize && !file.Truncate(uCut)) KORVO_CHECK(!"file cut to its image", cszSource, 6);
    }
    file.Close();
}

void CMultiFieldBlob::FlushMemoryMappedFile() {
    if (m_eMemoryOwnership != eMemoryMappedFile || !m_pMappedFile) return;
    if (!m_pMappedFile->Flush()) throw CFlushMemoryMappedFileFailedException();
}

}  // namespace common
