// The subscription record of the content description record and the records
// below it: application ids, rate limit, discounts and their qualifiers.
//
// Every class is validated on construction against its field table
// (RecordSchema.cpp) and throws its own nested CValidateFieldsException.
// Not thread-safe; see CTypedRecord.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/CTypedRecord.h"

namespace Varn {

// Keys: application ids; no data.
class CSubscriptionAppIdsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CSubscriptionAppIdsRecord)
};

class CRateLimitRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CRateLimitRecord)
    enum EFieldId : uint32_t { eLimit = 1, ePeriodInMinutes = 2 };
};

class CDiscountQualifierRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CDiscountQualifierRecord)
    enum EFieldId : uint32_t { eName = 1, eSubRequired = 2, eIsDisqualifier = 3 };
};

// Keys: qualifier ids; each field a CDiscountQualifierRecord. Never empty.
class CAllDiscountQualifiersRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAllDiscountQualifiersRecord)
};

class CDiscountRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CDiscountRecord)
    enum EFieldId : uint32_t { eName = 1, eDiscountInCents = 2, eAllDiscountQualifiersRecord = 3 };
};

// Keys: discount ids; each field a CDiscountRecord.
class CAllDiscountsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAllDiscountsRecord)
};

// Extended information of a subscription: named fields not interpreted here.
class CSubExtendedInfoRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CSubExtendedInfoRecord)
};

class CSubscriptionRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CSubscriptionRecord)
    enum EFieldId : uint32_t {
        eSubscriptionId = 1,
        eName = 2,
        eBillingType = 3,
        eCostInCents = 4,
        // 5 is not used
        eSubscriptionAppIdsRecord = 6,
        eOnSubscribeRunAppId = 7,
        eOnSubscribeRunLaunchOptionIdx = 8,
        eOptionalRateLimitRecord = 9,
        eAllDiscountsRecord = 10,
        eIsPreorder = 11,
        eRequiresShippingAddress = 12,
        eDomesticShippingCost = 13,
        eInternationalShippingCost = 14,
        eRequiredKeyType = 15,
        eIsCyberCafe = 16,
        eGameCode = 17,
        eGameCodeDesc = 18,
        eIsDisabled = 19,
        eRequiresCD = 20,
        eTerritoryCode = 21,
        eIsKorvo3Subscription = 22,
        eExtendedInfoRecord = 23,
    };
    enum EBillingType : uint16_t {
        eNoCost = 0,
        eBillOnceOnly = 1,
        eBillMonthly = 2,
        eProofOfPrepurchaseOnly = 3,
        eGuestPass = 4,
        eHardwarePromo = 5,
        eGift = 6,
        eAutoGrant = 7,
    };

    uint32_t GetSubscriptionId() { return GetU32(eSubscriptionId); }
    std::string GetName() { return GetText(eName); }
    uint16_t GetBillingType() { return GetU16(eBillingType); }
    uint32_t GetCostInCents() { return GetU32(eCostInCents); }
    // Application ids in the record's iteration order.
    std::vector<uint32_t> GetAppIds() { return GetRecord<CSubscriptionAppIdsRecord>(eSubscriptionAppIdsRecord).GetFieldIds(); }
};

}  // namespace Varn
