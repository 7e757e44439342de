// Field tables of the typed records and the one validator that checks a blob
// against them.
//
// A typed record is a multi-field blob whose fields are named by 4-byte
// little-endian numbers. Its class describes each known number by a
// TFieldRule (name for dumps, content kind, the message of the class's
// CValidateFieldsException when the content is malformed) and lists the
// required numbers in a presence mask. Numbers the table does not know, and
// names that are not 4 bytes long, are ignored. A
// collection record is a blob whose numeric field names are keys and whose
// fields all hold the same thing (a sub-record, opaque bytes, or nothing).
//
// ValidateRecord walks a blob's fields in stored order, stops at the first
// malformed field, then checks that every required field was present. Failures
// are the record class's CValidateFieldsException (raised through the schema's
// pfnFail) or, for bytes that are not a blob at all, the blob's own exceptions.
// The walk descends into sub-records through temporary read-only blobs over
// the field data; its depth is bounded by the tables, never by the input.
//
// The tables are constants; ValidateRecord is reentrant (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "blob/CMultiFieldBlob.h"

namespace Varn {

// Content kinds of a field of a typed record.
enum class EFieldKind : uint8_t {
    eU32,           // exactly 4 bytes
    eU16,           // exactly 2 bytes
    eTime,          // exactly 8 bytes: a packed time of the time library
    eBool,          // exactly 1 byte; nonzero is true
    eText,          // NUL-terminated text that may be empty; a zero-length or
                    // unterminated value raises the blob's string exception
    eTextNotEmpty,  // NUL-terminated, not empty; any fault gives the rule's message
    eDepotKey,      // NUL-terminated text of 0 or exactly 32 characters
    eVersionU32,    // record version, u32, at least uMinimum
    eVersionU16,    // record version, u16, at least uMinimum
    eBillingType,   // u16; named in the dump (values above 7 cannot be named)
    eSubRecord,     // a nested record described by pSubRecord
    eExcess,        // must not be present in this form of the record
};

struct TRecordSchema;

struct TFieldRule {
    uint32_t uId;
    const char* pName;
    EFieldKind eKind;
    const char* pMessage;  // message when malformed (or present, for eExcess)
    const TRecordSchema* pSubRecord = nullptr;
    uint32_t uMinimum = 0;  // for eVersionU32 / eVersionU16
};

// What the fields of a record are.
enum class ERecordShape : uint8_t {
    eTypedFields,    // numeric ids described by the rule table
    eCollection,     // numeric keys, each field a pElement sub-record
    eKeyedBytes,     // numeric keys, each field opaque bytes
    eKeyOnly,        // numeric keys, the field data carries nothing
    eNamedVersions,  // text names, each field a u32 version
    eOpaque,         // a well-formed blob whose fields are not interpreted here
};

struct TRecordSchema {
    const char* pClassName;  // heading in dumps
    ERecordShape eShape;
    // Throws the record class's own nested CValidateFieldsException.
    void (*pfnFail)(const std::string& message);

    // eTypedFields
    const TFieldRule* pRules = nullptr;
    size_t uNumRules = 0;
    uint32_t uRequiredMask = 0;          // bit 1 << id for each required id
    const char* pMissingText = nullptr;  // "Missing field in <label>"
    bool bAppendMaskToMissing = false;   // then + ": " + presence mask in decimal
    const char* pVersionText = nullptr;  // "<label> is version "

    // collections
    const TRecordSchema* pElement = nullptr;  // eCollection
    const char* pEmptyText = nullptr;         // null: the collection may be empty
    const char* pBadFieldText = nullptr;      // a field name that is not a 4-byte key
};

// Schema of a record with a field table. uRequiredMask has bit 1 << id for
// each required id; a missing one fails with pMissingText, followed by ": "
// and the presence mask in decimal when bAppendMask is set.
template <size_t N>
TRecordSchema TypedSchema(const char* pClassName, void (*pfnFail)(const std::string&), const TFieldRule (&rules)[N],
                          uint32_t uRequiredMask, const char* pMissingText, bool bAppendMask,
                          const char* pVersionText = nullptr) {
    TRecordSchema schema{pClassName, ERecordShape::eTypedFields, pfnFail};
    schema.pRules = rules;
    schema.uNumRules = N;
    schema.uRequiredMask = uRequiredMask;
    schema.pMissingText = pMissingText;
    schema.bAppendMaskToMissing = bAppendMask;
    schema.pVersionText = pVersionText;
    return schema;
}

// Schema of a record keyed by 4-byte numbers (or named by text, or opaque).
TRecordSchema KeyedSchema(const char* pClassName, void (*pfnFail)(const std::string&), ERecordShape eShape,
                          const TRecordSchema* pElement, const char* pEmptyText, const char* pBadFieldText);

// A nested record whose fields are not interpreted (it must be a blob).
const TRecordSchema& OpaqueRecordSchema();

// Checks blob against schema; with a sink, also writes every field's name and
// value, indented by indent levels (sub-records one level deeper).
// Throws the schema's CValidateFieldsException, or a blob exception when a
// sub-record's bytes are not a blob.
void ValidateRecord(common::CMultiFieldBlob& blob, const TRecordSchema& schema, std::ostream* pSink = nullptr,
                    unsigned indent = 0);

// The same check over a serialized image, which is parsed read-only.
void ValidateRecordImage(const void* pImage, size_t uSize, const TRecordSchema& schema,
                         std::ostream* pSink = nullptr, unsigned indent = 0);

// The fields of a blob in the order they stand in the image (the blob's own
// iteration follows the name order).
std::vector<common::CMultiFieldBlob::TField> FieldsInStoredOrder(common::CMultiFieldBlob& blob);

// Name of a billing type in dumps: "NoCost" .. "AutoGrant" for 0..7. Above 7
// the CSubscriptionRecord's CValidateFieldsException "Bad BillingType value".
const char* GetBillingTypeName(uint32_t uBillingType);

}  // namespace Varn
