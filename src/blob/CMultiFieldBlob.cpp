// CMultiFieldBlob: field names, construction, copies, destruction and the
// link between a child object and its parent.
#include "blob/CMultiFieldBlob.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "blob/BlobImageLayout.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"
#include "platform/MappedFile.h"

namespace common {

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
    // A child has no buffer of its own: its image is its field's data inside the parent's current
    // image, recomputed on every call so that it follows the parent when the parent's buffer moves
    // or grows; nested children resolve through each parent in turn.
    if (m_eMemoryOwnership == eChildBlobReferingToMemoryInParent)
        return m_pParentBlob->Image() + m_pParentBlob->FieldDataOffset(m_uIndexPosInParent);
    return m_SerializedBlob.Get();
}
uint32_t CMultiFieldBlob::HeaderSize() const noexcept { return LoadLE32(Image() + cuOffSize); }
uint32_t CMultiFieldBlob::HeaderSpare() const noexcept { return LoadLE32(Image() + cuOffSpare); }
bool CMultiFieldBlob::MainIsPlaintext() const noexcept { return Image()[cuOffCode] == ePlaintext; }

void CMultiFieldBlob::SetHeaderSizes(uint32_t uSize, uint32_t uSpare) noexcept {
    uint8_t* p = Image();
    StoreLE32(p + cuOffSize, uSize);
    StoreLE32(p + cuOffSpare, uSpare);
}

// A field begins with its fixed header, whose first 16 bits hold the name length; the data follows
// the header and the name. For example, a field at offset 100 with a 4-byte numeric name has its
// data at 100 + cuSizeOfFieldHeader + 4.
uint32_t CMultiFieldBlob::FieldDataOffset(uint32_t uIndexPosition) const noexcept {
    const uint8_t* p = Image();
    uint32_t off = m_Index[uIndexPosition].m_uOffset;
    return off + cuSizeOfFieldHeader + LoadLE16(p + off);
}

// The used size and the spare capacity are both read from the image's header, not from the members
// that track the buffer.
uint32_t CMultiFieldBlob::GetSizeOfSerializedBlob() { return HeaderSize(); }
uint32_t CMultiFieldBlob::GetSizeOfSpareCapacity() { return HeaderSpare(); }

// ---- construction and destruction --------------------------------------------

CMultiFieldBlob::CMultiFieldBlob(uint32_t uNumIndexEntriesToReserve, uint32_t uGrowthReserve)
    : m_eMemoryOwnership(eCopyOnWrite),
      m_SerializedBlob(CBlobBuffer::Borrow(cEmptyBlobImage)),  // never written: copied before any change
      m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd(cuSizeOfBlobHeader),
      m_uGrowthReserve(uGrowthReserve) {
    m_Index.reserve(uNumIndexEntriesToReserve);
}

CMultiFieldBlob::CMultiFieldBlob(EMemoryOwnership eOwnership, const void* pSerialized,
                                 uint32_t uExpectedSizeOfSerializedImage, uint32_t uNumIndexEntriesToReserve,
                                 uint32_t uGrowthReserve, const uint8_t* pDecryptionKey)
    : m_eMemoryOwnership(eOwnership), m_uGrowthReserve(uGrowthReserve) {
    // Memory-mapped and child modes have their own constructors, so only the four buffer modes are
    // accepted here.
    if (eOwnership != eMakeCopyOfSerializedBlob && eOwnership != eCopyOnWrite &&
        eOwnership != eTakeOwnershipOfMallocedSerializedBlob && eOwnership != eFixedSizeUnowned)
        throw CBlobException("CMultiFieldBlob(pSerialized): Invalid memory ownership");
    try {
        m_Index.reserve(uNumIndexEntriesToReserve);
        InitFromImage(pSerialized, uExpectedSizeOfSerializedImage, pDecryptionKey);
    } catch (...) {
        // A malloced buffer handed over stays the caller's when we throw;
        // whatever else the object allocated goes with its members.
        if (eOwnership == eTakeOwnershipOfMallocedSerializedBlob) {
            // A handed-over buffer may by now sit in the main or the cached slot; releasing it
            // from both keeps the member destructors from freeing memory the caller still owns
            // after the throw.
            m_SerializedBlob.DisownIf(pSerialized);
            m_CachedSerializedBlob.DisownIf(pSerialized);
        }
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
        // Undoes a partly finished open (mapping, size change, handle) before the exception
        // leaves, since the destructor does not run for an object whose constructor threw.
        CloseMappedFile(true);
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
    // Builds a child in storage the caller provides; DestroyInPlace is its pair and only runs the
    // destructor, leaving that storage to the caller.
    return new (pStorage) CMultiFieldBlob(pParent, fieldName);
}

void CMultiFieldBlob::DestroyInPlace(CMultiFieldBlob* pBlob) noexcept {
    if (pBlob != nullptr) pBlob->~CMultiFieldBlob();
}

void CMultiFieldBlob::InitChild(const CFieldName& fieldName, const uint8_t* pDecryptionKey) {
    CMultiFieldBlob* pParent = m_pParentBlob;
    if (pParent == nullptr) throw CBlobException("CMultiFieldBlob(pParent,FieldName): Null pParent");
    // The parent must be in plaintext form before its index can be searched for the field.
    pParent->UnpreprocessBlob();
    uint32_t uPos = 0;
    // Names longer than 0xFFFF cannot occur, because a field stores its name length in 16 bits.
    if (fieldName.Length() > 0xFFFF || !pParent->Lookup(fieldName.Data(), fieldName.Length(), &uPos))
        throw CFieldDoesNotExistException("CMultiFieldBlob(pParent,FieldName): Field does not exist");
    // Each field can have at most one registered child, so two objects never edit the same bytes.
    if (pParent->m_Index[uPos].m_pChildBlob != nullptr) throw CAttemptToUpdateFieldWithRegisteredChildException();
    // Registration and the index position are set before the first Image() call below, because a
    // child's Image() resolves through the parent at m_uIndexPosInParent.
    pParent->m_Index[uPos].m_pChildBlob = this;
    ++pParent->m_uNumRegisteredChildren;
    m_uIndexPosInParent = uPos;
    try {
        const uint8_t* pField = pParent->Image() + pParent->m_Index[uPos].m_uOffset;
        // The 32-bit value 2 bytes into the field header is the field's data length, which becomes
        // this child's whole buffer.
        uint32_t uDataLength = LoadLE32(pField + 2);
        if (uDataLength < cuSizeOfBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage");
        const uint8_t* p = Image();
        if (p[cuOffFormat] != cu8BinaryFormatCode) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode");
        // The sum is taken in 64 bits so that a damaged header cannot wrap around; for example, a
        // size of 0xFFFFFFF0 plus a spare of 0x20 would wrap to 0x10 in 32 bits and pass the
        // check.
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
            // Only when decoding has already put plaintext into the field while the cache still
            // holds the encoded form is that form written back.
            if (CacheHoldsOutputForm() && m_CachedSerializedBlob.IsOwned() && MainIsPlaintext()) {
                uint32_t uLength = 0;
                const uint8_t* pCached = CachedImage(&uLength);
                ReplaceOwnFieldInParent(pCached, uLength);
            }
        } catch (...) {
        }
        // Frees the parent's entry, so a later child can be registered on the same field.
        UnregisterFromParent();
        throw;
    }
}

// A copy never has a parent and owns its buffer, unless the source is copy-on-write, in which case
// the borrowed buffer is shared.
CMultiFieldBlob::CMultiFieldBlob(const CMultiFieldBlob& other0) : m_eMemoryOwnership(eTakeOwnershipOfMallocedSerializedBlob) {
    // Bringing the plaintext form does not change the other's fields.
    auto& other = const_cast<CMultiFieldBlob&>(other0);
    other.UnpreprocessBlob();
    m_uGrowthReserve = other.m_uGrowthReserve;
    m_Index = other.m_Index;
    // Children stay with the source; the copy's index entries start with none registered.
    for (auto& e : m_Index) e.m_pChildBlob = nullptr;
    if (other.m_eMemoryOwnership == eCopyOnWrite) {
        m_eMemoryOwnership = eCopyOnWrite;
        m_SerializedBlob = CBlobBuffer::Borrow(other.m_SerializedBlob.Get());
        m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = other.m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd;
        m_uSizeOfUnusedAreaAfterEndOfBlob = other.m_uSizeOfUnusedAreaAfterEndOfBlob;
        return;
    }
    uint32_t uSize = other.HeaderSize();
    uint32_t uSpare = other.HeaderSpare();
    // Makes the copy's spare plus the extra area at least m_uGrowthReserve: with a reserve of 64
    // and a header spare of 16, the extra is 48, so the buffer totals size + 64; a spare of 64 or
    // more adds nothing.
    uint64_t uExtra = m_uGrowthReserve > uSpare ? m_uGrowthReserve - uSpare : 0;
    uint64_t uTotal = uint64_t(uSize) + uSpare + uExtra;
    CBlobBuffer p = CBlobBuffer::AllocateZeroed(uTotal);
    if (!p) throw CRuntimeError("CMultiFieldBlob(other): Failed to malloc copy of other blob", cStaticText);
    // Only the image and its spare are copied; the extra area stays zeroed from the allocation.
    std::memcpy(p.Get(), other.Image(), size_t(uSize) + uSpare);
    m_SerializedBlob = std::move(p);
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uTotal);
    m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uExtra);
}

CMultiFieldBlob& CMultiFieldBlob::operator=(const CMultiFieldBlob& other) {
    if (this != &other) {
        // Copy-and-swap: if the copy throws, *this is left unchanged.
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
                // Only the call's effect is wanted here; the length it reports is discarded.
                GetSerializedImage(&uIgnored);
            } catch (...) {
                KORVO_CHECK(!"child field written back in its output form", cszSource, 7);
            }
        }
        UnregisterFromParent();
    }
    // false here, against true in the constructor's cleanup path, selects the normal close rather
    // than undoing an open that failed.
    CloseMappedFile(false);
}

// Safe to call twice: after the first call the parent pointer is null and the second returns at
// once.
void CMultiFieldBlob::UnregisterFromParent() noexcept {
    if (m_pParentBlob == nullptr) return;
    auto& entry = m_pParentBlob->m_Index[m_uIndexPosInParent];
    KORVO_CHECK(entry.m_pChildBlob == this, cszSource, 2);
    // The entry is cleared only when it really names this object, so a mismatched entry keeps
    // another object's registration.
    if (entry.m_pChildBlob == this) {
        entry.m_pChildBlob = nullptr;
        --m_pParentBlob->m_uNumRegisteredChildren;
    }
    m_pParentBlob = nullptr;
}

void CMultiFieldBlob::DetachFromParent() noexcept {
    // The copy must be taken before unregistering: with the parent pointer gone, Image() in child
    // mode could no longer reach the parent's bytes.
    uint8_t* p = Image();
    uint64_t uLength = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    CBlobBuffer copy = CBlobBuffer::AllocateZeroed(uLength);
    if (copy) std::memcpy(copy.Get(), p, size_t(uLength));
    UnregisterFromParent();
    // The fallback leaves a valid empty blob with no index, so the object stays usable although
    // its contents are lost.
    if (!copy) {  // out of memory: fall back to a valid empty blob
        m_eMemoryOwnership = eCopyOnWrite;
        m_SerializedBlob = CBlobBuffer::Borrow(cEmptyBlobImage);
        m_Index.clear();
        uLength = cuSizeOfBlobHeader;
    } else {
        TakeOwnedImage(std::move(copy));
    }
    // The new buffer holds exactly the copied image and spare, with no growth area behind it.
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uLength);
    m_uSizeOfUnusedAreaAfterEndOfBlob = 0;
}

void CMultiFieldBlob::TakeOwnedImage(CBlobBuffer image) noexcept {
    m_SerializedBlob = std::move(image);
    // From here on this object frees the buffer itself and no longer depends on any parent.
    m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
}

void CMultiFieldBlob::Swap(CMultiFieldBlob& other) noexcept {
    if (this == &other) return;
    // A child's parent entry and the children's parent pointers follow the state.
    std::swap(m_pParentBlob, other.m_pParentBlob);
    std::swap(m_uIndexPosInParent, other.m_uIndexPosInParent);
    std::swap(m_eMemoryOwnership, other.m_eMemoryOwnership);
    std::swap(m_SerializedBlob, other.m_SerializedBlob);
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
    std::swap(m_CachedSerializedBlob, other.m_CachedSerializedBlob);
    std::swap(m_bCacheIsPlaintext, other.m_bCacheIsPlaintext);
    std::swap(m_uSizeOfCacheIncludingUnusedAreaAtEnd, other.m_uSizeOfCacheIncludingUnusedAreaAtEnd);
    std::swap(m_uSizeOfUnusedCacheAfterEndOfBlob, other.m_uSizeOfUnusedCacheAfterEndOfBlob);
    std::swap(m_eAutoPreprocessCode, other.m_eAutoPreprocessCode);
    std::swap(m_bHaveKey, other.m_bHaveKey);
    std::swap(m_au8AESKey, other.m_au8AESKey);
    std::swap(m_au8AESIV, other.m_au8AESIV);
    std::swap(m_u16AutoZLibCompressionLevel, other.m_u16AutoZLibCompressionLevel);
    // Once the state has moved, the links are set again. Each registered child points at the
    // object that now holds its index, and the parent's entry points at the object that now holds
    // the child state. For example, if A was the child at position 3 and is swapped with B, the
    // parent's entry 3 then names B.
    for (CMultiFieldBlob* p : {this, &other}) {
        for (auto& e : p->m_Index)
            if (e.m_pChildBlob != nullptr) e.m_pChildBlob->m_pParentBlob = p;
        if (p->m_pParentBlob != nullptr) p->m_pParentBlob->m_Index[p->m_uIndexPosInParent].m_pChildBlob = p;
    }
}

}  // namespace common
