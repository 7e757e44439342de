// Base of the typed records: a multi-field blob with numeric field ids, a
// field table (RecordSchema.h) and typed accessors.
//
// A record owns a private copy of the bytes it is built over and is validated
// on construction, so a record object that exists is well-formed. Accessors
// read the blob and are not thread-safe (a blob object is used by one thread
// at a time); records are independent objects, sub-record accessors return
// new records over copies of the field data.
//
// Throws: the record class's CValidateFieldsException or the blob's exceptions
// on construction; CMultiFieldBlob::CFieldDoesNotExistException "Field does
// not exist" when an accessor names an absent field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "blob/CMultiFieldBlob.h"
#include "records/RecordSchema.h"

// Declares the nested CValidateFieldsException of a record class and the
// function its schema raises it through.
#define KORVO_RECORD_EXCEPTION(ClassName)                                                   \
    class CValidateFieldsException : public ::common::CMultiFieldBlob::CBlobException {     \
    public:                                                                                 \
        explicit CValidateFieldsException(const std::string& message)                       \
            : ::common::CMultiFieldBlob::CBlobException(message) {}                         \
        KORVO_CLONEABLE(CValidateFieldsException)                                           \
    };                                                                                      \
    [[noreturn]] static void FailValidation(const std::string& message) {                   \
        throw CValidateFieldsException(message);                                            \
    }

// The members every record class has: its exception, its field table and
// construction over an image (copied, then validated).
#define KORVO_TYPED_RECORD(ClassName)                                                       \
    KORVO_RECORD_EXCEPTION(ClassName)                                                       \
    static const ::Varn::TRecordSchema& Schema();                                           \
    ClassName(const void* pImage, size_t uSize) : CTypedRecord(Schema(), pImage, uSize) {} \
    explicit ClassName(const std::vector<uint8_t>& image) : ClassName(image.data(), image.size()) {}

namespace Varn {

namespace detail {

// A malloc'ed copy of a record's bytes, handed to the blob once the blob has
// taken it; freed here when the blob's constructor throws. A base class so
// that it is built before, and destroyed after, the blob base.
class CRecordBytesCopy {
protected:
    CRecordBytesCopy(const void* pImage, size_t uSize);
    CRecordBytesCopy(const CRecordBytesCopy&) noexcept {}
    CRecordBytesCopy& operator=(const CRecordBytesCopy&) noexcept { return *this; }
    ~CRecordBytesCopy();

    void* m_pCopy = nullptr;
    uint32_t m_uCopySize = 0;
};

}  // namespace detail

class CTypedRecord : private detail::CRecordBytesCopy, public common::CMultiFieldBlob {
public:
    const TRecordSchema& GetSchema() const noexcept { return *m_pSchema; }

    // Validates again; with a sink also writes every field's name and value.
    void ValidateFields(std::ostream* pSink, unsigned indent = 0);

    bool HasField(uint32_t id);
    uint32_t GetU32(uint32_t id);
    uint16_t GetU16(uint32_t id);
    uint64_t GetTime(uint32_t id);  // packed time, as stored
    bool GetBool(uint32_t id);
    std::string GetText(uint32_t id);  // without the terminating zero
    std::vector<uint8_t> GetBytes(uint32_t id);
    // Numeric field names (ids or keys) in the blob's iteration order: by
    // name bytes, so keys below 256 come in ascending order.
    std::vector<uint32_t> GetFieldIds();
    // The serialized image of the record (plaintext unless the record was
    // received compressed and auto-compression is kept).
    std::vector<uint8_t> GetImage();

    // A sub-record (or an element of a collection) as a new record of class R
    // over a copy of the field's data.
    template <class R>
    R GetRecord(uint32_t id) {
        const uint8_t* pData = nullptr;
        uint32_t uSize = 0;
        FindRequired(id, pData, uSize);
        return R(pData, uSize);
    }

protected:
    // Copies the image and validates it against schema.
    CTypedRecord(const TRecordSchema& schema, const void* pImage, size_t uSize);

    // Data of an existing field; throws "Field does not exist" when absent.
    void FindRequired(uint32_t id, const uint8_t*& pData, uint32_t& uSize);

private:
    const TRecordSchema* m_pSchema;
};

}  // namespace Varn
