/*
 * Defines the validation schemas of the content description record and its nested tables, and
 * reads applications and public keys out of a validated record. Each schema is a function-local
 * static, built once on first use and shared by every record of that type; the collection schemas
 * name the schema of their element record, so validating the outer record also reaches each nested
 * one. The two forms of the top record share their first six field rules and differ only in the
 * rule for field 6. Lookups open the needed sub-record in place through CFieldView instead of
 * building a typed copy.
 */
#include "records/CContentDescriptionRecord.h"

#include <cstring>

namespace Varn {

using K = EFieldKind;
using common::CMultiFieldBlob;

const TRecordSchema& CAllAppsRecord::Schema() {
    static const TRecordSchema schema =
        KeyedSchema("CAllAppsRecord", &FailValidation, ERecordShape::eCollection, &CAppRecord::Schema(),
                    "Empty CAllAppsRecord", "Bad field in CAllAppsRecord");
    return schema;
}

const TRecordSchema& CAllSubscriptionsRecord::Schema() {
    static const TRecordSchema schema =
        KeyedSchema("CAllSubscriptionsRecord", &FailValidation, ERecordShape::eCollection,
                    &CSubscriptionRecord::Schema(), "Empty CAllSubscriptionsRecord", "Bad field in CAllSubscriptionsRecord");
    return schema;
}

const TRecordSchema& CAppSubscriptionIdsRecord::Schema() {
    // Key-only and keyed-bytes tables pass neither a child schema nor a message for the empty
    // case, where the collection schemas pass both.
    static const TRecordSchema schema = KeyedSchema("CAppSubscriptionIdsRecord", &FailValidation, ERecordShape::eKeyOnly,
                                                    nullptr, nullptr, "Bad field in CAppSubscriptionIdsRecord");
    return schema;
}

const TRecordSchema& CIndexAppIdToSubscriptionIdsRecord::Schema() {
    static const TRecordSchema schema =
        KeyedSchema("CIndexAppIdToSubscriptionIdsRecord", &FailValidation, ERecordShape::eCollection,
                    &CAppSubscriptionIdsRecord::Schema(), "Empty IndexAppIdToSubscriptionIdsRecord",
                    "Bad field in CIndexAppIdToSubscriptionIdsRecord");
    return schema;
}

const TRecordSchema& CAllAppsPublicKeysRecord::Schema() {
    static const TRecordSchema schema = KeyedSchema("CAllAppsPublicKeysRecord", &FailValidation,
                                                    ERecordShape::eKeyedBytes, nullptr, nullptr,
                                                    "Bad field in CAllAppsPublicKeysRecord");
    return schema;
}

std::string CAllAppsPublicKeysRecord::GetPublicKeyText(uint32_t uAppId) {
    uint32_t uSize = 0;
    // FindField reports the field's length through uSize; a null result means the id has no key
    // and gives the empty string.
    const uint8_t* pData = FindField(uAppId, &uSize);
    if (!pData) return std::string();
    // The text ends at its terminator, or at the end of the field.
    const char* pText = reinterpret_cast<const char*>(pData);
    // strnlen stops at uSize, so a field without a terminator is read only to its end: a 3-byte
    // field of A, B and a zero byte gives "AB", a 3-byte field "ABC" gives "ABC".
    return std::string(pText, strnlen(pText, uSize));
}

const TRecordSchema& CAllAppsEncryptedPrivateKeysRecord::Schema() {
    static const TRecordSchema schema = KeyedSchema("CAllAppsEncryptedPrivateKeysRecord", &FailValidation,
                                                    ERecordShape::eKeyedBytes, nullptr, nullptr,
                                                    "Bad field in CAllAppsEncryptedPrivateKeysRecord");
    return schema;
}

const TRecordSchema& CContentDescriptionRecord::Schema(EForm form) {
    static const char* const cszBadVersion = "Bad VersionNum field in CContentDescriptionRecord";
    static const char* const cszBadTime =
        "Bad LastChangedExistingAppOrSubscriptionTime field in CContentDescriptionRecord";
    // Field 0 is checked as a 16-bit version against cuRequiredVersion (10) and field 3 as a time;
    // each sub-record rule hands its field to the schema defined above.
    static const TFieldRule fullRules[] = {
        {eVersionNum, "VersionNum", K::eVersionU16, cszBadVersion, nullptr, cuRequiredVersion},
        {eAllAppsRecord, "AllAppsRecord", K::eSubRecord, nullptr, &CAllAppsRecord::Schema()},
        {eAllSubscriptionsRecord, "AllSubscriptionsRecord", K::eSubRecord, nullptr, &CAllSubscriptionsRecord::Schema()},
        {eLastChangedExistingAppOrSubscriptionTime, "LastChangedExistingAppOrSubscriptionTime", K::eTime, cszBadTime},
        {eIndexAppIdToSubscriptionIdsRecord, "IndexAppIdToSubscriptionIdsRecord", K::eSubRecord, nullptr,
         &CIndexAppIdToSubscriptionIdsRecord::Schema()},
        {eAllAppsPublicKeysRecord, "AllAppsPublicKeysRecord", K::eSubRecord, nullptr,
         &CAllAppsPublicKeysRecord::Schema()},
        {eAllAppsEncryptedPrivateKeysRecord, "AllAppsEncryptedPrivateKeysRecord", K::eSubRecord, nullptr,
         &CAllAppsEncryptedPrivateKeysRecord::Schema()},
    };
    // The stripped-down form is the full one without the private keys.
    static const TFieldRule strippedRules[] = {
        fullRules[0], fullRules[1], fullRules[2], fullRules[3], fullRules[4], fullRules[5],
        {eAllAppsEncryptedPrivateKeysRecord, "AllAppsEncryptedPrivateKeysRecord", K::eExcess,
         "Excess field in StrippedDown CContentDescriptionRecord"},
    };
    static const char* const cszMissing = "Missing field in ContentDescriptionRecord";
    static const char* const cszVersion = "ContentDescriptionRecord is version ";
    // Both forms are built on the first call, whichever form is asked for, and the references
    // returned stay valid for the rest of the program.
    static const TRecordSchema full =
        TypedSchema("CContentDescriptionRecord", &FailValidation, fullRules, 0x6F, cszMissing, true, cszVersion);
    static const TRecordSchema stripped =
        TypedSchema("CContentDescriptionRecord", &FailValidation, strippedRules, 0x2F, cszMissing, true, cszVersion);
    return form == eFullRecord ? full : stripped;
}

// The base constructor applies the chosen form's schema, so a record that fails it is never
// constructed; m_eForm keeps which form it passed.
CContentDescriptionRecord::CContentDescriptionRecord(const void* pImage, size_t uSize, EForm form)
    : CTypedRecord(Schema(form), pImage, uSize), m_eForm(form) {}

namespace {

// Reads a sub-record of an already validated record in place, without
// copying it: a read-only blob over the field's bytes.
class CFieldView {
public:
    // The view points into the record's bytes, so it must not outlive the record or be kept across
    // a change to it.
    CFieldView(CTypedRecord& record, uint32_t id) : m_Blob(Open(record, id)) {}
    CMultiFieldBlob& Blob() noexcept { return m_Blob; }

private:
    static CMultiFieldBlob Open(CTypedRecord& record, uint32_t id) {
        uint32_t uSize = 0;
        const uint8_t* pData = record.FindField(id, &uSize);
        // A missing sub-record raises the blob's field-not-found exception, the same one
        // GetAppRecord raises for an unknown application.
        if (!pData) throw CMultiFieldBlob::CFieldDoesNotExistException("Field does not exist");
        return CMultiFieldBlob(CMultiFieldBlob::eCopyOnWrite, pData, uSize, 0, 0);
    }
    CMultiFieldBlob m_Blob;
};

}  // namespace

std::vector<uint32_t> CContentDescriptionRecord::GetAppIds() {
    CFieldView apps(*this, eAllAppsRecord);
    std::vector<uint32_t> ids;
    // Keys are four-byte numeric names; GetNumericFieldName turns the name at each field's index
    // position back into an id, in the blob's iteration order.
    for (const CMultiFieldBlob::TField& field : apps.Blob()) ids.push_back(apps.Blob().GetNumericFieldName(field.uIndexPosition));
    return ids;
}

bool CContentDescriptionRecord::HasApp(uint32_t uAppId) {
    CFieldView apps(*this, eAllAppsRecord);
    return apps.Blob().FieldExists(uAppId);
}

CAppRecord CContentDescriptionRecord::GetAppRecord(uint32_t uAppId) {
    CFieldView apps(*this, eAllAppsRecord);
    uint32_t uSize = 0;
    const uint8_t* pData = apps.Blob().FindField(uAppId, &uSize);
    if (!pData) throw CMultiFieldBlob::CFieldDoesNotExistException("Field does not exist");
    return CAppRecord(pData, uSize);
}

std::string CContentDescriptionRecord::GetAppPublicKeyText(uint32_t uAppId) {
    // Reads field 5 as a typed sub-record on each call; an application without a key gives an
    // empty string.
    return GetAllAppsPublicKeys().GetPublicKeyText(uAppId);
}

}  // namespace Varn
