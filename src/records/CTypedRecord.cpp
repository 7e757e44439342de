#include "records/CTypedRecord.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/ByteIO.h"

namespace Varn {
namespace {

using common::CMultiFieldBlob;

uint32_t CheckedImageSize(size_t uSize) {
    if (uSize > std::numeric_limits<uint32_t>::max()) {
        throw CMultiFieldBlob::CInvalidSerializedBlobException(
            "CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage");
    }
    return uint32_t(uSize);
}

[[noreturn]] void ThrowFieldDoesNotExist() {
    throw CMultiFieldBlob::CFieldDoesNotExistException("Field does not exist");
}

}  // namespace

namespace detail {

CRecordBytesCopy::CRecordBytesCopy(const void* pImage, size_t uSize) {
    m_uCopySize = CheckedImageSize(uSize);
    if (pImage == nullptr) return;  // the blob reports the null image
    m_pCopy = std::malloc(std::max<size_t>(uSize, 1));
    if (!m_pCopy) throw common::CRuntimeError("Failed to copy record", common::cStaticText);
    if (uSize != 0) std::memcpy(m_pCopy, pImage, uSize);
}

CRecordBytesCopy::~CRecordBytesCopy() {
    std::free(m_pCopy);
}

}  // namespace detail

// The blob takes over our own malloc'ed copy (instead of copying the caller's
// bytes itself), so every image, whatever its header claims, is parsed and
// checked before anything is copied or grown.
CTypedRecord::CTypedRecord(const TRecordSchema& schema, const void* pImage, size_t uSize)
    : CRecordBytesCopy(pImage, uSize),
      CMultiFieldBlob(eTakeOwnershipOfMallocedSerializedBlob, m_pCopy, m_uCopySize, 7, 0),
      m_pSchema(&schema) {
    m_pCopy = nullptr;  // owned by the blob now
    ValidateRecord(*this, schema);
}

void CTypedRecord::ValidateFields(std::ostream* pSink, unsigned indent) {
    ValidateRecord(*this, *m_pSchema, pSink, indent);
}

bool CTypedRecord::HasField(uint32_t id) {
    return FieldExists(id);
}

void CTypedRecord::FindRequired(uint32_t id, const uint8_t*& pData, uint32_t& uSize) {
    pData = FindField(id, &uSize);
    if (!pData) ThrowFieldDoesNotExist();
}

// Reads a number field through the blob's typed getter (which checks the
// width); an absent field is "Field does not exist".
template <class T>
static T RequiredNumber(CTypedRecord& record, uint32_t id, bool (CMultiFieldBlob::*pGet)(const CMultiFieldBlob::CFieldName&, T*)) {
    T value = 0;
    if (!(record.*pGet)(id, &value)) ThrowFieldDoesNotExist();
    return value;
}

uint32_t CTypedRecord::GetU32(uint32_t id) { return RequiredNumber(*this, id, &CMultiFieldBlob::GetFieldAsU32); }
uint16_t CTypedRecord::GetU16(uint32_t id) { return RequiredNumber(*this, id, &CMultiFieldBlob::GetFieldAsU16); }
uint64_t CTypedRecord::GetTime(uint32_t id) { return RequiredNumber(*this, id, &CMultiFieldBlob::GetFieldAsU64); }
bool CTypedRecord::GetBool(uint32_t id) { return RequiredNumber(*this, id, &CMultiFieldBlob::GetFieldAsU8) != 0; }

std::string CTypedRecord::GetText(uint32_t id) {
    const uint8_t* pData = nullptr;
    uint32_t uSize = 0;
    FindRequired(id, pData, uSize);
    if (uSize == 0 || pData[uSize - 1] != 0) throw CStringFieldNotTerminatedException();
    const char* pText = reinterpret_cast<const char*>(pData);
    return std::string(pText, strnlen(pText, uSize));
}

std::vector<uint8_t> CTypedRecord::GetBytes(uint32_t id) {
    const uint8_t* pData = nullptr;
    uint32_t uSize = 0;
    FindRequired(id, pData, uSize);
    return std::vector<uint8_t>(pData, pData + uSize);
}

std::vector<uint32_t> CTypedRecord::GetFieldIds() {
    std::vector<uint32_t> ids;
    for (const TField& field : *this) {
        if (field.uNameLength == 4) ids.push_back(common::LoadLE32(field.pName));
    }
    return ids;
}

std::vector<uint8_t> CTypedRecord::GetImage() {
    return GetSerializedImageCopy();
}

}  // namespace Varn
