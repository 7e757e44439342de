/*
 * Checks a record's fields against its schema and, when given an output stream, writes an indented
 * dump of each field's name and value while checking. ValidateRecord picks the walk from the
 * schema's shape. Typed fields are matched by numeric id against rules, keyed shapes require
 * four-byte key names, and opaque records are only listed. Sub-records and collection elements are
 * checked by ValidateRecordImage over a temporary blob of the field's bytes, one indent level
 * deeper. Failures from the schema's own checks go through that schema's handler, so they surface
 * as the owning record class's exception.
 */
#include "records/RecordSchema.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "blob/CMultiFieldBlob.h"
#include "core/ByteIO.h"
#include "core/HexText.h"
#include "core/PrintableBytes.h"
#include "records/CAppRecord.h"
#include "records/CSubscriptionRecord.h"

namespace Varn {
namespace {

using common::CMultiFieldBlob;

[[noreturn]] void Fail(const TRecordSchema& schema, const std::string& message) {
    schema.pfnFail(message);
    // pfnFail always throws; this keeps the contract if a table is wrong.
    throw CMultiFieldBlob::CBlobException(message);
}

// Only four-byte names are numeric: bytes 06 00 00 00 give id 6. A name of any other length yields
// false and leaves uId untouched.
bool NumericName(const CMultiFieldBlob::TField& field, uint32_t& uId) {
    if (field.uNameLength != 4) return false;
    uId = common::LoadLE32(field.pName);
    return true;
}

// Empty data counts as unterminated, which keeps the last-byte read in bounds.
bool IsTerminated(const CMultiFieldBlob::TField& field) {
    return field.uDataLength != 0 && field.pData[field.uDataLength - 1] == 0;
}

// The scan is bounded by the data length, so an embedded zero cuts the text short at that point.
size_t TextLength(const CMultiFieldBlob::TField& field) {
    return strnlen(reinterpret_cast<const char*>(field.pData), field.uDataLength);
}

// Outside bytes made printable for a dump line.
std::string Printable(const uint8_t* p, size_t n) { return common::PrintableBytes(p, n); }

// Shows at most 32 bytes: a 40-byte field prints its first 32 bytes in hex, then "..." and " (40
// bytes)".
std::string HexBytes(const uint8_t* p, size_t n) {
    static const size_t cuMaxShown = 32;
    std::string out = "0x" + common::HexEncode(p, n < cuMaxShown ? n : cuMaxShown);
    if (n > cuMaxShown) out += "...";
    out += " (" + std::to_string(n) + " bytes)";
    return out;
}

void Indent(std::ostream& sink, unsigned indent) {
    for (unsigned i = 0; i < indent; ++i) sink << "  ";
}

// Does nothing without a sink, so validation calls it unconditionally and plain validation writes
// nothing. The value argument is still built either way.
void DumpLine(std::ostream* pSink, unsigned indent, std::string_view name, const std::string& value) {
    if (!pSink) return;
    Indent(*pSink, indent);
    *pSink << name << ": " << value << '\n';
}

void DumpHeading(std::ostream* pSink, unsigned indent, std::string_view name) {
    if (!pSink) return;
    Indent(*pSink, indent);
    *pSink << name << ":\n";
}

// Each case checks the data before dumping it, so a dump line is written only for a field that
// passed. Unterminated plain text throws the blob's own exception rather than going through the
// schema.
void CheckTypedField(const TRecordSchema& schema, const TFieldRule& rule, const CMultiFieldBlob::TField& field,
                     std::ostream* pSink, unsigned indent) {
    const uint8_t* p = field.pData;
    const uint32_t n = field.uDataLength;
    switch (rule.eKind) {
    case EFieldKind::eU32:
        if (n != 4) Fail(schema, rule.pMessage);
        DumpLine(pSink, indent, rule.pName, std::to_string(common::LoadLE32(p)));
        break;
    case EFieldKind::eU16:
        if (n != 2) Fail(schema, rule.pMessage);
        DumpLine(pSink, indent, rule.pName, std::to_string(common::LoadLE16(p)));
        break;
    case EFieldKind::eTime:
        if (n != 8) Fail(schema, rule.pMessage);
        DumpLine(pSink, indent, rule.pName, std::to_string(common::LoadLE64(p)));
        break;
    case EFieldKind::eBool:
        if (n != 1) Fail(schema, rule.pMessage);
        DumpLine(pSink, indent, rule.pName, p[0] ? "true" : "false");
        break;
    case EFieldKind::eText:
        if (!IsTerminated(field)) throw CMultiFieldBlob::CStringFieldNotTerminatedException();
        DumpLine(pSink, indent, rule.pName, '"' + Printable(p, TextLength(field)) + '"');
        break;
    case EFieldKind::eTextNotEmpty:
        if (!IsTerminated(field) || p[0] == 0) Fail(schema, rule.pMessage);
        DumpLine(pSink, indent, rule.pName, '"' + Printable(p, TextLength(field)) + '"');
        break;
    case EFieldKind::eDepotKey: {
        // An unterminated key is given length 1 so that the check below rejects it. A terminated
        // key passes only with 0 or cuDepotEncryptionKeyLength characters, and the dump never
        // prints the key itself.
        size_t uLength = IsTerminated(field) ? TextLength(field) : 1;  // 1: never valid
        if (uLength != 0 && uLength != CAppVersionInfoRecord::cuDepotEncryptionKeyLength) Fail(schema, rule.pMessage);
        DumpLine(pSink, indent, rule.pName, uLength ? "<32 characters>" : "\"\"");
        break;
    }
    case EFieldKind::eVersionU32:
    case EFieldKind::eVersionU16: {
        const uint32_t uWidth = rule.eKind == EFieldKind::eVersionU32 ? 4 : 2;
        if (n != uWidth) Fail(schema, rule.pMessage);
        uint32_t uVersion = uWidth == 4 ? common::LoadLE32(p) : common::LoadLE16(p);
        // With a minimum of 3 and a stored 2, the message is the schema's version text followed by
        // "2 but required to be 3".
        if (uVersion < rule.uMinimum) {
            Fail(schema, std::string(schema.pVersionText) + std::to_string(uVersion) + " but required to be " +
                             std::to_string(rule.uMinimum));
        }
        DumpLine(pSink, indent, rule.pName, std::to_string(uVersion));
        break;
    }
    case EFieldKind::eBillingType:
        if (n != 2) Fail(schema, rule.pMessage);
        // Only a dump names the type; an unknown type fails there.
        if (pSink) DumpLine(pSink, indent, rule.pName, GetBillingTypeName(common::LoadLE16(p)));
        break;
    case EFieldKind::eSubRecord:
        DumpHeading(pSink, indent, rule.pName);
        ValidateRecordImage(p, n, *rule.pSubRecord, pSink, indent + 1);
        break;
    // An excess rule rejects any field that carries its id.
    case EFieldKind::eExcess:
        Fail(schema, rule.pMessage);
    }
}

// Fields without four-byte names, and ids with no rule, are skipped. A present field sets the bit
// for its id in the mask; ids of 32 and above are checked but can never be required.
void ValidateTypedFields(CMultiFieldBlob& blob, const TRecordSchema& schema, std::ostream* pSink, unsigned indent) {
    uint32_t uPresent = 0;
    for (const CMultiFieldBlob::TField& field : FieldsInStoredOrder(blob)) {
        uint32_t uId = 0;
        if (!NumericName(field, uId)) continue;  // not a field of this record
        const TFieldRule* pRule = nullptr;
        for (size_t i = 0; i < schema.uNumRules; ++i) {
            if (schema.pRules[i].uId == uId) {
                pRule = &schema.pRules[i];
                break;
            }
        }
        if (!pRule) continue;  // unknown ids are ignored
        CheckTypedField(schema, *pRule, field, pSink, indent);
        if (uId < 32) uPresent |= uint32_t(1) << uId;
    }
    // Example with mask 0x1DE: a subscription lacking field 6 has present bits 0x19E. With
    // bAppendMaskToMissing set, the message ends in ": 414".
    if ((uPresent & schema.uRequiredMask) != schema.uRequiredMask) {
        std::string message = schema.pMissingText;
        if (schema.bAppendMaskToMissing) message += ": " + std::to_string(uPresent);
        Fail(schema, message);
    }
}

// Fails on an empty record only when the schema names an empty text.
void ValidateKeyedFields(CMultiFieldBlob& blob, const TRecordSchema& schema, std::ostream* pSink, unsigned indent) {
    const std::vector<CMultiFieldBlob::TField> fields = FieldsInStoredOrder(blob);
    if (fields.empty() && schema.pEmptyText) Fail(schema, schema.pEmptyText);
    for (const CMultiFieldBlob::TField& field : fields) {
        // Named versions accept names of any length and fail nothing here; every other keyed shape
        // requires a four-byte key.
        if (schema.eShape == ERecordShape::eNamedVersions) {
            // A size other than 4 is reported where the version is read.
            DumpLine(pSink, indent, Printable(field.pName, field.uNameLength),
                     field.uDataLength == 4 ? std::to_string(common::LoadLE32(field.pData))
                                            : HexBytes(field.pData, field.uDataLength));
            continue;
        }
        uint32_t uKey = 0;
        if (!NumericName(field, uKey)) Fail(schema, schema.pBadFieldText);
        const std::string key = std::to_string(uKey);
        switch (schema.eShape) {
        case ERecordShape::eCollection:
            DumpHeading(pSink, indent, key);
            ValidateRecordImage(field.pData, field.uDataLength, *schema.pElement, pSink, indent + 1);
            break;
        case ERecordShape::eKeyedBytes:
            DumpLine(pSink, indent, key, HexBytes(field.pData, field.uDataLength));
            break;
        default:  // key only
            DumpLine(pSink, indent, key, "present");
            break;
        }
    }
}

}  // namespace

// The index is sorted by name, but validation must stop at the first bad field
// as stored; a field's bytes lie before those of every later field.
std::vector<CMultiFieldBlob::TField> FieldsInStoredOrder(CMultiFieldBlob& blob) {
    std::vector<CMultiFieldBlob::TField> fields(blob.begin(), blob.end());
    // Comparing name pointers, not name bytes, yields the order in which the fields lie in the
    // image.
    std::sort(fields.begin(), fields.end(),
              [](const CMultiFieldBlob::TField& a, const CMultiFieldBlob::TField& b) { return a.pName < b.pName; });
    return fields;
}

// Builds the table for a shape whose fields are keys. A null empty text lets a record with no
// fields pass.
TRecordSchema KeyedSchema(const char* pClassName, void (*pfnFail)(const std::string&), ERecordShape eShape,
                          const TRecordSchema* pElement, const char* pEmptyText, const char* pBadFieldText) {
    TRecordSchema schema{pClassName, eShape, pfnFail};
    schema.pElement = pElement;
    schema.pEmptyText = pEmptyText;
    schema.pBadFieldText = pBadFieldText;
    return schema;
}

// A general table for records read without a class. It is opaque, so nothing fails, and the
// capture-free lambda converts to the plain function pointer the schema stores.
const TRecordSchema& OpaqueRecordSchema() {
    static const TRecordSchema schema = KeyedSchema(
        "Record", [](const std::string& message) { throw CMultiFieldBlob::CBlobException(message); },
        ERecordShape::eOpaque, nullptr, nullptr, nullptr);
    return schema;
}

void ValidateRecord(CMultiFieldBlob& blob, const TRecordSchema& schema, std::ostream* pSink, unsigned indent) {
    // Every shape other than typed fields and opaque is handled as a keyed shape.
    switch (schema.eShape) {
    case ERecordShape::eTypedFields:
        ValidateTypedFields(blob, schema, pSink, indent);
        break;
    case ERecordShape::eOpaque:
        for (const CMultiFieldBlob::TField& field : FieldsInStoredOrder(blob))
            DumpLine(pSink, indent, Printable(field.pName, field.uNameLength), HexBytes(field.pData, field.uDataLength));
        break;
    default:
        ValidateKeyedFields(blob, schema, pSink, indent);
        break;
    }
}

void ValidateRecordImage(const void* pImage, size_t uSize, const TRecordSchema& schema, std::ostream* pSink,
                         unsigned indent) {
    // Blob sizes are 32-bit, so a larger image is rejected, with the same message the record copy
    // uses, before any blob is built.
    if (uSize > std::numeric_limits<uint32_t>::max()) {
        throw CMultiFieldBlob::CInvalidSerializedBlobException(
            "CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage");
    }
    // Read-only over the caller's bytes: nothing is copied unless the image
    // is compressed.
    CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, pImage, uint32_t(uSize), 0, 0);
    ValidateRecord(blob, schema, pSink, indent);
}

// The indexes follow EBillingType, from 0 NoCost to 7 AutoGrant. A value of 8 or more fails
// through CSubscriptionRecord's handler, whichever schema is being dumped.
const char* GetBillingTypeName(uint32_t uBillingType) {
    static const char* const cNames[] = {"NoCost",    "BillOnceOnly",  "BillMonthly", "ProofOfPrepurchaseOnly",
                                         "GuestPass", "HardwarePromo", "Gift",        "AutoGrant"};
    if (uBillingType >= std::size(cNames)) CSubscriptionRecord::FailValidation("Bad BillingType value");
    return cNames[uBillingType];
}

}  // namespace Varn
