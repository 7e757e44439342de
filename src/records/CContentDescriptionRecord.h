// The content description record: every application and every subscription
// the service offers, with the applications' public keys. Clients receive the
// stripped-down form, which leaves out the applications' encrypted private
// keys; the operator side keeps the full form.
//
// Validated on construction in the form the caller names (see CTypedRecord);
// throws CContentDescriptionRecord::CValidateFieldsException, the nested
// records' exceptions, or the blob's exceptions. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/CAppRecord.h"
#include "records/CSubscriptionRecord.h"
#include "records/CTypedRecord.h"

namespace Varn {

// Keys: application ids; each field a CAppRecord. Never empty.
class CAllAppsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAllAppsRecord)
};

// Keys: subscription ids; each field a CSubscriptionRecord. Never empty.
class CAllSubscriptionsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAllSubscriptionsRecord)
};

// Keys: subscription ids; no data.
class CAppSubscriptionIdsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppSubscriptionIdsRecord)
};

// Keys: application ids; each field a CAppSubscriptionIdsRecord. Never empty.
class CIndexAppIdToSubscriptionIdsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CIndexAppIdToSubscriptionIdsRecord)
};

// Keys: application (depot) ids; each field the public key text (hex of a DER
// public key), normally zero-terminated.
class CAllAppsPublicKeysRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAllAppsPublicKeysRecord)
    // The key text without its terminator; empty when the id has no key.
    std::string GetPublicKeyText(uint32_t uAppId);
};

// Keys: application ids; each field the encrypted private key bytes.
class CAllAppsEncryptedPrivateKeysRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAllAppsEncryptedPrivateKeysRecord)
};

class CContentDescriptionRecord : public CTypedRecord {
public:
    KORVO_RECORD_EXCEPTION(CContentDescriptionRecord)

    enum EForm : uint8_t {
        eFullRecord,          // with field 6, the encrypted private keys
        eStrippedDownRecord,  // as clients receive it: field 6 must be absent
    };
    static const TRecordSchema& Schema(EForm form);

    enum EFieldId : uint32_t {
        eVersionNum = 0,
        eAllAppsRecord = 1,
        eAllSubscriptionsRecord = 2,
        eLastChangedExistingAppOrSubscriptionTime = 3,
        eIndexAppIdToSubscriptionIdsRecord = 4,  // optional
        eAllAppsPublicKeysRecord = 5,
        eAllAppsEncryptedPrivateKeysRecord = 6,  // full form only
    };
    static constexpr uint16_t cuRequiredVersion = 10;

    // Builds over a copy of the image and validates it in the given form.
    CContentDescriptionRecord(const void* pImage, size_t uSize, EForm form);
    CContentDescriptionRecord(const std::vector<uint8_t>& image, EForm form)
        : CContentDescriptionRecord(image.data(), image.size(), form) {}

    EForm GetForm() const noexcept { return m_eForm; }
    uint16_t GetVersionNum() { return GetU16(eVersionNum); }
    uint64_t GetLastChangedExistingAppOrSubscriptionTime() { return GetTime(eLastChangedExistingAppOrSubscriptionTime); }

    CAllAppsRecord GetAllApps() { return GetRecord<CAllAppsRecord>(eAllAppsRecord); }
    CAllSubscriptionsRecord GetAllSubscriptions() { return GetRecord<CAllSubscriptionsRecord>(eAllSubscriptionsRecord); }
    CAllAppsPublicKeysRecord GetAllAppsPublicKeys() { return GetRecord<CAllAppsPublicKeysRecord>(eAllAppsPublicKeysRecord); }

    // Application ids in the record's iteration order.
    std::vector<uint32_t> GetAppIds();
    bool HasApp(uint32_t uAppId);
    // "Field does not exist" when the application is unknown.
    CAppRecord GetAppRecord(uint32_t uAppId);
    // The public key text of an application (depot); empty when absent.
    std::string GetAppPublicKeyText(uint32_t uAppId);

private:
    EForm m_eForm;
};

}  // namespace Varn
