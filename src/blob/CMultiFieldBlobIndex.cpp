// CMultiFieldBlob: parsing an image into the index of its fields, and lookup
// and read access through that index.
#include "blob/CMultiFieldBlob.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "blob/BlobImageLayout.h"
#include "core/ByteIO.h"

namespace common {

// ---- parsing ------------------------------------------------------------------

void CMultiFieldBlob::InitFromImage(const void* pSerialized, uint32_t uExpectedSize, const uint8_t* pDecryptionKey) {
    // The checks run in the order the header can be read: a null pointer first, then the buffer
    // must hold a whole header before the format byte and the size words are read from it.
    if (pSerialized == nullptr) ThrowInvalid("CMultiFieldBlob(pSerialized): Null pSerialized");
    if (uExpectedSize < cuSizeOfBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage");
    const auto* p = static_cast<const uint8_t*>(pSerialized);
    if (p[cuOffFormat] != cu8BinaryFormatCode) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode");
    // The image length is the header's size word plus its spare word, summed in 64 bits so two
    // large words cannot wrap. For example, size 100 and spare 28 need uExpectedSize of at least
    // 128.
    uint64_t uImage = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    if (uImage > uExpectedSize)
        ThrowInvalid("CMultiFieldBlob(pSerialized): BlobHeader says larger than SizeOfBlobBufferIncludingUnusedGrowthArea");
    // Written only for ownership 3 (ours from now on) and 6.
    m_SerializedBlob = m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob
                           ? CBlobBuffer::Adopt(const_cast<uint8_t*>(p))
                           : CBlobBuffer::Borrow(p);
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uExpectedSize;
    // This fits in 32 bits because uImage was checked not to exceed uExpectedSize; an image of 128
    // in a buffer of 160 leaves 32 unused bytes.
    m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uExpectedSize - uImage);
    // Must run before BuildIndex, since the index holds offsets into the plaintext image. A
    // compressed or encrypted image is decoded here first, and an AES image uses pDecryptionKey.
    UnpreprocessBlob(pDecryptionKey);
    BuildIndex();
    CheckInvariants();
}

// Walks the records after the blob header. Each record is a field header (16-bit name length, then
// 32-bit data length) followed by the name bytes and the data bytes. The offset of each record
// from the image start is stored, and the offsets are then sorted by name so Lookup can
// binary-search them.
void CMultiFieldBlob::BuildIndex() {
    const uint8_t* p = Image();
    uint32_t uSize = LoadLE32(p + cuOffSize);
    // The loop below subtracts cuSizeOfBlobHeader from this value, so a smaller size word must be
    // refused here.
    if (uSize < cuSizeOfBlobHeader) ThrowInvalid("CMultiFieldBlob(pSerialized): Invalid SizeOfSerializedBlob");
    m_Index.clear();
    // uSize lies inside the buffer (checked against the real length before).
    CByteReader reader(p + cuSizeOfBlobHeader, uSize - cuSizeOfBlobHeader);
    while (reader.Remaining() > 0) {
        // Taken before the header is read, so the offset points at the field header and is counted
        // from the image start.
        uint32_t uOffset = uint32_t(cuSizeOfBlobHeader + reader.Position());
        uint16_t uNameLength = 0;
        uint32_t uDataLength = 0;
        // Trailing bytes too few for a field header are an error, not padding.
        if (reader.Remaining() < cuSizeOfFieldHeader)
            ThrowInvalid("CMultiFieldBlob(pSerialized): Partial field header at end of record");
        reader.ReadLE16(uNameLength);
        reader.ReadLE32(uDataLength);
        // Summed in 64 bits so that a 0xFFFF name plus data near 4 GiB cannot wrap past the check.
        if (uint64_t(uNameLength) + uDataLength > reader.Remaining())
            ThrowInvalid("CMultiFieldBlob(pSerialized): Bad field - extends past end of blob");
        reader.Skip(size_t(uNameLength) + uDataLength);
        // Every entry starts with no child blob attached.
        m_Index.push_back({uOffset, nullptr});
    }
    // Orders entries by the name bytes stored in the image, so after sorting, index order differs
    // from storage order.
    auto less = [p](const TFieldHeaderOffset& a, const TFieldHeaderOffset& b) {
        return CompareNames(p + a.m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + a.m_uOffset),
                            p + b.m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + b.m_uOffset)) < 0;
    };
    std::sort(m_Index.begin(), m_Index.end(), less);
    // Once sorted, equal names are neighbours. If an entry is not strictly less than the next one,
    // a name occurs twice, and the image is refused.
    for (size_t i = 1; i < m_Index.size(); ++i)
        if (!less(m_Index[i - 1], m_Index[i]))
            throw CFieldAlreadyExistsException("CMultiFieldBlob(pSerialized): FieldId defined twice");
}

// ---- lookup and access ------------------------------------------------------------

bool CMultiFieldBlob::Lookup(const uint8_t* pName, size_t uNameLength, uint32_t* puPos) {
    const uint8_t* p = Image();
    // Finds the first entry whose name is not less than pName. *puPos gets that position even on a
    // miss: with names a and c, looking up b gives position 1 and false.
    auto it = std::lower_bound(m_Index.begin(), m_Index.end(), 0, [&](const TFieldHeaderOffset& e, int) {
        return CompareNames(p + e.m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + e.m_uOffset), pName, uNameLength) < 0;
    });
    *puPos = uint32_t(it - m_Index.begin());
    return it != m_Index.end() &&
           CompareNames(p + it->m_uOffset + cuSizeOfFieldHeader, LoadLE16(p + it->m_uOffset), pName, uNameLength) == 0;
}

uint32_t CMultiFieldBlob::GetNumFields() {
    // The index describes only the plaintext, so the plaintext form is restored before it is read.
    UnpreprocessBlob();
    return uint32_t(m_Index.size());
}

const uint8_t* CMultiFieldBlob::FindField(const CFieldName& name, uint32_t* puDataLength, uint32_t* puIndexPosition) {
    UnpreprocessBlob();
    uint32_t uPos = 0;
    // A stored name length is 16 bits, so longer names can never match. A miss zeroes
    // *puDataLength and returns null rather than throwing.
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
    // This may copy or move the image, so the pointer is taken from Image() only after this call.
    RecursivelyEnsureSizeOfSpareCapacity(0, m_uGrowthReserve);  // a private, writable image
    OnModified();
    uint8_t* p = Image();
    // The data length follows the 16-bit name length, at byte 2 of the field header.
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
    // A numeric name is exactly four bytes, read little-endian; any other length throws.
    if (uLength != 4) throw CFieldNameNotNumeriCBlobException();
    return LoadLE32(p);
}

const char* CMultiFieldBlob::GetFieldDataAsCString(uint32_t uIndexPosition) {
    uint32_t uLength = 0;
    const uint8_t* p = GetFieldData(uIndexPosition, &uLength);
    // The last data byte must be NUL so the returned string ends inside the field. An empty field
    // throws as well.
    if (uLength == 0 || p[uLength - 1] != 0) throw CStringFieldNotTerminatedException();
    return reinterpret_cast<const char*>(p);
}

namespace {
// GetFixed serves the GetFieldAsU* methods. It returns false when the field is absent, and throws
// when the field exists but its length differs from sizeof(T), such as a 2-byte field read as U32.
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
    // A missing field returns false and leaves *pValue unchanged. A field without a terminating
    // NUL throws from GetFieldDataAsCString.
    if (FindField(name, nullptr, &uPos) == nullptr) return false;
    *pValue = GetFieldDataAsCString(uPos);
    return true;
}

CMultiFieldBlob::TField CMultiFieldBlob::index_iterator_impl::Get() const {
    TField f{};
    f.uIndexPosition = m_uPos;
    // Goes through the public accessors, so each read restores the plaintext and range-checks
    // m_uPos.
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
    // The end position equals the entry count, one past the last valid index.
    return index_iterator(index_iterator_impl(this, uint32_t(m_Index.size())));
}

}  // namespace common
