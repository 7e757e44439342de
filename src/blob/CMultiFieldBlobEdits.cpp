// CMultiFieldBlob: edits of fields in place, growing the image (and, for a
// child, its field in every ancestor) when the spare capacity runs out.
#include "blob/CMultiFieldBlob.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "blob/BlobImageLayout.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"

namespace common {

// ---- edits ---------------------------------------------------------------------------

// The size bookkeeping that every change keeps (reported, never thrown).
void CMultiFieldBlob::CheckInvariants() const noexcept {
    const uint8_t* p = Image();
    // Size and spare are summed as 64-bit values, so two u32 values near their limit cannot wrap
    // in the comparisons below.
    uint64_t uImage = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    if (m_eMemoryOwnership == eChildBlobReferingToMemoryInParent) {
        // A child has no buffer of its own, so both buffer counters must stay zero.
        KORVO_CHECK(m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd == 0 && m_uSizeOfUnusedAreaAfterEndOfBlob == 0, cszSource, 8);
        const uint8_t* pField = m_pParentBlob->Image() + m_pParentBlob->m_Index[m_uIndexPosInParent].m_uOffset;
        // Offset 2 skips the u16 name length and reads the field's u32 data length: a child's size
        // plus spare must exactly fill its field's data in the parent.
        KORVO_CHECK(uImage == LoadLE32(pField + 2), cszSource, 9);
    } else {
        // For any other owner, the buffer is the image, its spare, then the unused area. Example:
        // size 100, spare 20, unused 30 gives a buffer of 150.
        KORVO_CHECK(uImage + m_uSizeOfUnusedAreaAfterEndOfBlob == m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd, cszSource, 10);
    }
    if (m_CachedSerializedBlob) KORVO_CHECK(m_uSizeOfCacheIncludingUnusedAreaAtEnd >= cuSizeOfBlobHeader, cszSource, 11);
    // Children edit the parent's field bytes in place, so they can exist only while the main image
    // is plaintext.
    KORVO_CHECK(m_uNumRegisteredChildren == 0 || MainIsPlaintext(), cszSource, 12);
    KORVO_CHECK((m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob) == m_SerializedBlob.IsOwned(), cszSource, 13);
}

// Each change invalidates this blob's cached other form. Because a child's image lives inside its
// parent's field, every ancestor's cache is now stale too, and every ancestor is marked as having
// modified children.
void CMultiFieldBlob::OnModified() noexcept {
    DiscardCache();
    CheckInvariants();
    for (CMultiFieldBlob* p = m_pParentBlob; p != nullptr; p = p->m_pParentBlob) {
        p->m_bChildrenModified = true;
        p->DiscardCache();
    }
}

// Inserting, erasing or sorting index entries shifts positions, so each registered child is told
// its new position; with no children the loop is skipped.
void CMultiFieldBlob::RenumberChildren() noexcept {
    if (m_uNumRegisteredChildren == 0) return;
    for (size_t i = 0; i < m_Index.size(); ++i)
        if (m_Index[i].m_pChildBlob != nullptr) m_Index[i].m_pChildBlob->m_uIndexPosInParent = uint32_t(i);
}

void CMultiFieldBlob::CheckFieldChangeAllowed(uint32_t uIndexPosition) const {
    if (m_Index[uIndexPosition].m_pChildBlob != nullptr) throw CAttemptToUpdateFieldWithRegisteredChildException();
}

// Guarantees the header spare is at least uRequired. uExtra is the unused room left after the
// spare whenever a new buffer is made.
void CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(uint64_t uRequired, uint64_t uExtra) {
    uint32_t uSize = HeaderSize();
    uint32_t uSpare = HeaderSpare();
    switch (m_eMemoryOwnership) {
        case eCopyOnWrite: {
            // The first change: a private copy with the required spare.
            uint64_t uTotal = uint64_t(uSize) + uRequired + uExtra;
            if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
            CBlobBuffer p = CBlobBuffer::AllocateZeroed(uTotal);
            if (!p) throw CRuntimeError("CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): malloc() failed", cStaticText);
            std::memcpy(p.Get(), m_SerializedBlob.Get(), uSize);
            TakeOwnedImage(std::move(p));
            SetHeaderSizes(uSize, uint32_t(uRequired));
            m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uTotal);
            m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uExtra);
            return;
        }
        case eMakeCopyOfSerializedBlob:  // converted on construction
        case eTakeOwnershipOfMallocedSerializedBlob:
        case eFixedSizeUnowned:
        case eMemoryMappedFile: {
            // The spare is already large enough, so nothing moves.
            if (uRequired <= uSpare) return;
            uint64_t uMissing = uRequired - uSpare;
            // The shortfall is taken from the unused area first. Those bytes are zeroed because
            // spare bytes are zero. Example: spare 4, required 30, unused 100 zeroes 26 bytes,
            // leaving unused 74 and spare 30.
            if (uMissing <= m_uSizeOfUnusedAreaAfterEndOfBlob) {
                std::memset(m_SerializedBlob.Get() + uSize + uSpare, 0, size_t(uMissing));
                m_uSizeOfUnusedAreaAfterEndOfBlob -= uint32_t(uMissing);
                SetHeaderSizes(uSize, uint32_t(uRequired));
                return;
            }
            // A mapped view and a caller's fixed buffer cannot be reallocated, so they fail once
            // the unused area is exhausted.
            if (m_eMemoryOwnership == eMemoryMappedFile) throw CUnableToGrowBlobException();
            if (m_eMemoryOwnership == eFixedSizeUnowned)
                throw CRuntimeError("CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): attempt to grow eFixedSizeUnowned blob",
                                    cStaticText);
            uint64_t uTotal = uint64_t(uSize) + uRequired + uExtra;
            if (uTotal > cuMaxImage) throw CUnableToGrowBlobException();
            if (!m_SerializedBlob.Reallocate(size_t(uTotal)))
                throw CRuntimeError("CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): realloc() failed", cStaticText);
            uint8_t* p = m_SerializedBlob.Get();
            // Everything from the old end of the spare to the new buffer end is zeroed, covering
            // both the new spare and the new unused area.
            std::memset(p + uSize + uSpare, 0, size_t(uTotal - uSize - uSpare));
            SetHeaderSizes(uSize, uint32_t(uRequired));
            m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uTotal);
            m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uExtra);
            return;
        }
        case eChildBlobReferingToMemoryInParent: {
            // A child grows only through its field in the parent. The parent must offer the
            // missing bytes as its own spare, and the room it keeps beyond that includes its own
            // growth reserve plus the caller's uExtra.
            uint64_t uMissing = uRequired > uSpare ? uRequired - uSpare : 0;
            CMultiFieldBlob* pParent = m_pParentBlob;
            // Also makes a copy-on-write ancestor private before we write.
            pParent->RecursivelyEnsureSizeOfSpareCapacity(uMissing, pParent->m_uGrowthReserve + uExtra);
            if (uMissing == 0) return;
            // The field's data grows at its end by the missing amount, and the child's header
            // spare takes the same bytes. The child's header lies before the field's end, so it
            // does not move.
            pParent->ResizeField(m_uIndexPosInParent, int64_t(uMissing));
            SetHeaderSizes(uSize, uint32_t(uSpare + uMissing));
            return;
        }
    }
}

// Grows or shrinks a field's data at its end and shifts the fields behind it. Size and spare
// change by opposite amounts, so the image's total length, and any parent field holding it, stays
// the same. Example: a field at offset 10 with name length 3 and data length 5 ends at 24; with
// size 40, a delta of +4 moves the 16-byte tail to 28 and zeroes bytes 24..27.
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
        // Growth may only consume existing spare; callers reserve it first.
        KORVO_CHECK(d <= uSpare, cszSource, 4);
        std::memmove(p + uEnd + d, p + uEnd, uTail);
        std::memset(p + uEnd, 0, d);
        // Only fields lying behind the resized one move; its own offset is unchanged.
        for (auto& e : m_Index)
            if (e.m_uOffset > uOffset) e.m_uOffset += d;
        StoreLE32(p + uOffset + 2, uDataLength + d);
        SetHeaderSizes(uSize + d, uSpare - d);
    } else {
        uint32_t d = uint32_t(-iDelta);
        std::memmove(p + uEnd - d, p + uEnd, uTail);
        // Shrinking cuts the last bytes of the data; the vacated bytes at the old end become
        // zeroed spare.
        std::memset(p + uSize - d, 0, d);
        for (auto& e : m_Index)
            if (e.m_uOffset > uOffset) e.m_uOffset -= d;
        StoreLE32(p + uOffset + 2, uDataLength - d);
        SetHeaderSizes(uSize - d, uSpare + d);
    }
    OnModified();
}

// Closes the gap left by the field, zeroes the freed bytes at the end as spare and drops the index
// entry. Callers check for a registered child first.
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
    // Data pointing into the root buffer could be moved by memmove or realloc during the edit, so
    // such data is copied first. std::less and std::greater_equal give a total order even for
    // pointers into unrelated arrays. Null or empty data is kept as it is.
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

// Writes the field into the spare directly after the last field (offset uSize) and appends an
// unsorted index entry. Callers restore the name order, call OnModified and ensure the name length
// fits in u16. Example: a 4-byte name with 8 data bytes uses 18 bytes.
void CMultiFieldBlob::AppendField(const CFieldName& name, const void* pData, uint32_t uDataLength) {
    uint64_t uLength = uint64_t(cuSizeOfFieldHeader) + name.Length() + uDataLength;
    RecursivelyEnsureSizeOfSpareCapacity(uLength, m_uGrowthReserve);
    // Image() is read again because the reservation may have reallocated or moved the image.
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
        // Child images lie inside their ancestors' buffers, so the top-most buffer covers a
        // pointer into any level. The larger of its recorded size and size plus spare is used as
        // the range.
        const CMultiFieldBlob* p = &blob;
        while (p->m_pParentBlob != nullptr) p = p->m_pParentBlob;
        uint64_t uImage = uint64_t(p->HeaderSize()) + p->HeaderSpare();
        *puLength = std::max<uint64_t>(p->m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd, uImage);
        return p->m_SerializedBlob.Get();
    }
};

namespace {
// Gives the file-local helpers access to private state through the friend class.
const uint8_t* RootBuffer(const CMultiFieldBlob& blob, uint64_t* puLength) noexcept {
    return CMultiFieldBlobImpl::RootBuffer(blob, puLength);
}
}  // namespace

void CMultiFieldBlob::AddField(const CFieldName& name, const void* pData, uint32_t uDataLength) {
    UnpreprocessBlob();
    if (name.Length() > 0xFFFF) throw CBlobException("CMultiFieldBlob::AddField(): Field name too long");
    if (pData == nullptr && uDataLength != 0) throw CBlobException("CMultiFieldBlob::AddField(): Null data");
    uint32_t uPos = 0;
    // On a miss, uPos is used below as the sorted insertion position of the new name.
    if (Lookup(name.Data(), name.Length(), &uPos))
        throw CFieldAlreadyExistsException("CMultiFieldBlob::AddField(): Field already exists");
    // The name may come from this blob's own image too.
    std::vector<uint8_t> nameCopy(name.Data(), name.Data() + name.Length());
    uint64_t uRoot = 0;
    const uint8_t* pRoot = RootBuffer(*this, &uRoot);
    CStableData data(pData, uDataLength, pRoot, uRoot);
    // The name is always copied, while the data is copied only when it lies inside the root
    // buffer.
    AppendField(CFieldName(nameCopy.data(), nameCopy.size()), data.p, uDataLength);
    // The new entry was appended; move it to its sorted place.
    TFieldHeaderOffset entry = m_Index.back();
    m_Index.pop_back();
    // Every entry after uPos moves up one position, hence the renumbering.
    m_Index.insert(m_Index.begin() + uPos, entry);
    RenumberChildren();
    OnModified();
}

// Rewrites a field's data with data of any length. Growth reserves only the extra bytes. Shrinking
// still calls the reservation with zero, so a copy-on-write image becomes private before it is
// written. Example: old 8, new 3 gives a delta of -5.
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
    // The whole data area is overwritten after resizing, at the offset recomputed from the
    // possibly moved image.
    if (uDataLength != 0) std::memcpy(Image() + FieldDataOffset(uIndexPosition), data.p, uDataLength);
    OnModified();
}

bool CMultiFieldBlob::AddOrUpdateField(const CFieldName& name, const void* pData, uint32_t uDataLength) {
    UnpreprocessBlob();
    uint32_t uPos = 0;
    // A name over 65535 bytes skips the lookup; AddField then rejects it as too long.
    if (name.Length() <= 0xFFFF && Lookup(name.Data(), name.Length(), &uPos)) {
        ReplaceFieldData(uPos, pData, uDataLength);
        return false;
    }
    AddField(name, pData, uDataLength);
    return true;
}

bool CMultiFieldBlob::AddOrUpdateFieldU32(const CFieldName& name, uint32_t u32Value) {
    uint8_t b[4];
    // The bytes are on the stack, outside any blob buffer, so CStableData leaves them uncopied.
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
    // Checked before the +1 for the terminator, so the u32 length cannot wrap. Example: "abc" is
    // stored as 4 bytes.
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
    // Each name is checked against the existing fields. Duplicates within the list are caught
    // after sorting.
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
    // After the sort, equal names are adjacent; !less between neighbours means they are equal.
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
    // One reservation covers all fields, so the appends below find enough spare and never move the
    // buffer midway.
    RecursivelyEnsureSizeOfSpareCapacity(uTotal, m_uGrowthReserve);
    for (size_t i = 0; i < fields.size(); ++i)
        AppendField(CFieldName(stableNames[i].p, fields[i].Name.Length()), stableData[i].p, fields[i].uDataLength);
    const uint8_t* p = Image();
    // The new entries were appended at the end, so the whole index is sorted again by the names
    // stored in the image; registered children then get their new positions.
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
    // A missing field or an over-long name throws instead of adding.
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
    // A field with a registered child is refused before any output image is built.
    if (bExists) CheckFieldChangeAllowed(uPos);
    // Copied first: making the other's output form may move this blob's bytes
    // (when it is one of our children) and our change may move the other's.
    std::vector<uint8_t> image = pNewChild->GetSerializedImageCopy();
    UnpreprocessBlob();
    // The lookup is repeated inside, since positions found above may no longer hold.
    AddOrUpdateField(name, image.data(), uint32_t(image.size()));
}

void CMultiFieldBlob::AddEmptyChildField(const CFieldName& name) {
    // Throws if the name already exists.
    AddField(name, cEmptyBlobImage, sizeof cEmptyBlobImage);
}

bool CMultiFieldBlob::DeleteField(const CFieldName& name) {
    UnpreprocessBlob();
    uint32_t uPos = 0;
    // Over-long or absent names report false rather than throwing.
    if (name.Length() > 0xFFFF || !Lookup(name.Data(), name.Length(), &uPos)) return false;
    CheckFieldChangeAllowed(uPos);
    // A zero reservation only makes a copy-on-write image, or its ancestors, private before
    // RemoveField writes into it.
    RecursivelyEnsureSizeOfSpareCapacity(0, m_uGrowthReserve);
    RemoveField(uPos);
    return true;
}

}  // namespace common
