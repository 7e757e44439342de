/*
 * Defines the field tables that validate a subscription record and every record nested under it.
 * Each table is a function-local static, built on the first call and then returned by reference.
 * Typed tables list each field id with its kind and failure message, plus a mask of required ids.
 * Keyed tables fix the shape of a record whose field names are four-byte keys. A sub-record rule
 * points at the child's Schema(), so validating a subscription descends into its app id, rate
 * limit, discount and extended-info records, and a child's failure is raised through the child's
 * own FailValidation.
 */
#include "records/CSubscriptionRecord.h"

namespace Varn {

using K = EFieldKind;

const TRecordSchema& CSubscriptionAppIdsRecord::Schema() {
    // Key-only with no empty text: an empty list of application ids passes, and each key's data is
    // never looked at. Only a field whose name is not four bytes long fails, with the bad-field
    // text.
    static const TRecordSchema schema = KeyedSchema("CSubscriptionAppIdsRecord", &FailValidation, ERecordShape::eKeyOnly,
                                                    nullptr, nullptr, "Bad field in CSubscriptionAppIdsRecord");
    return schema;
}

const TRecordSchema& CRateLimitRecord::Schema() {
    static const TFieldRule rules[] = {
        {eLimit, "Limit", K::eU32, "Bad Limit field in CRateLimitRecord"},
        {ePeriodInMinutes, "PeriodInMinutes", K::eU32, "Bad PeriodInMinutes field in CRateLimitRecord"},
    };
    // Mask 0x6 sets bits 1 and 2, so both fields are required. An image holding only Limit gives a
    // present mask of 0x2, which does not cover 0x6, so it fails.
    static const TRecordSchema schema =
        TypedSchema("CRateLimitRecord", &FailValidation, rules, 0x6, "Missing field in CRateLimitRecord", true);
    return schema;
}

const TRecordSchema& CDiscountQualifierRecord::Schema() {
    static const TFieldRule rules[] = {
        {eName, "Name", K::eTextNotEmpty, "Empty Name in CDiscountQualifierRecord"},
        {eSubRequired, "SubRequired", K::eU32, "Bad SubscriptionId field in CDiscountQualifierRecord"},
        {eIsDisqualifier, "IsDisqualifier", K::eBool, "Bad IsDisqualifier field in CDiscountQualifierRecord"},
    };
    // Mask 0x6 requires Name and SubRequired. IsDisqualifier may be left out, but when present it
    // must be exactly one byte.
    static const TRecordSchema schema = TypedSchema("CDiscountQualifierRecord", &FailValidation, rules, 0x6,
                                                    "Missing field in CDiscountQualifierRecord", true);
    return schema;
}

const TRecordSchema& CAllDiscountQualifiersRecord::Schema() {
    // A collection: every field is validated in turn as a CDiscountQualifierRecord image, and a
    // record with no fields at all fails with the empty text.
    static const TRecordSchema schema =
        KeyedSchema("CAllDiscountQualifiersRecord", &FailValidation, ERecordShape::eCollection,
                    &CDiscountQualifierRecord::Schema(), "Empty CAllDiscountQualifiersRecord",
                    "Bad field in CAllDiscountQualifiersRecord");
    return schema;
}

const TRecordSchema& CDiscountRecord::Schema() {
    static const TFieldRule rules[] = {
        {eName, "Name", K::eTextNotEmpty, "Empty Name in CDiscountRecord"},
        {eDiscountInCents, "DiscountInCents", K::eU32, "Bad DiscountInCents field in CDiscountRecord"},
        {eAllDiscountQualifiersRecord, "AllDiscountQualifiersRecord", K::eSubRecord, nullptr,
         &CAllDiscountQualifiersRecord::Schema()},
    };
    // Mask 0xE sets bits 1 to 3, so a discount needs its name, its amount and its qualifier
    // collection, and that collection in turn may not be empty.
    static const TRecordSchema schema =
        TypedSchema("CDiscountRecord", &FailValidation, rules, 0xE, "Missing field in CDiscountRecord", true);
    return schema;
}

const TRecordSchema& CAllDiscountsRecord::Schema() {
    // Unlike the qualifier collection, this one passes no empty text, so a discount table with no
    // discounts is valid.
    static const TRecordSchema schema =
        KeyedSchema("CAllDiscountsRecord", &FailValidation, ERecordShape::eCollection, &CDiscountRecord::Schema(),
                    nullptr, "Bad field in CAllDiscountsRecord");
    return schema;
}

const TRecordSchema& CSubExtendedInfoRecord::Schema() {
    // Opaque: its fields are only listed in a dump and never checked, so none of the failure texts
    // is needed.
    static const TRecordSchema schema =
        KeyedSchema("CSubExtendedInfoRecord", &FailValidation, ERecordShape::eOpaque, nullptr, nullptr, nullptr);
    return schema;
}

const TRecordSchema& CSubscriptionRecord::Schema() {
    // BillingType is checked only for width here, so an out-of-range value such as 9 passes
    // construction and fails only when ValidateFields dumps the record. Sub-record rules carry no
    // message because the nested schema reports its own failures through its own class's
    // exception.
    static const TFieldRule rules[] = {
        {eSubscriptionId, "SubscriptionId", K::eU32, "Bad SubscriptionId field in CSubscriptionRecord"},
        {eName, "Name", K::eTextNotEmpty, "Empty Name in CSubscriptionRecord"},
        {eBillingType, "BillingType", K::eBillingType, "Bad eBillingType field CSubscriptionRecord"},
        {eCostInCents, "CostInCents", K::eU32, "Bad CostInCents field in CSubscriptionRecord"},
        {eSubscriptionAppIdsRecord, "SubscriptionAppIdsRecord", K::eSubRecord, nullptr,
         &CSubscriptionAppIdsRecord::Schema()},
        {eOnSubscribeRunAppId, "OnSubscribeRunAppId", K::eU32, "Bad OnSubscribeRunAppId field in CSubscriptionRecord"},
        {eOnSubscribeRunLaunchOptionIdx, "OnSubscribeRunLaunchOptionIdx", K::eU32,
         "Bad OnSubscribeRunLaunchOption field in CSubscriptionRecord"},
        {eOptionalRateLimitRecord, "OptionalRateLimitRecord", K::eSubRecord, nullptr, &CRateLimitRecord::Schema()},
        {eAllDiscountsRecord, "AllDiscountsRecord", K::eSubRecord, nullptr, &CAllDiscountsRecord::Schema()},
        {eIsPreorder, "IsPreorder", K::eBool, "Bad OptionalIsPreorder field in CSubscriptionRecord"},
        {eRequiresShippingAddress, "RequiresShippingAddress", K::eBool,
         "Bad OptionalRequiresShippingAddress field in CSubscriptionRecord"},
        {eDomesticShippingCost, "DomesticShippingCost", K::eU32, "Bad DomesticShippingCost field in CSubscriptionRecord"},
        {eInternationalShippingCost, "InternationalShippingCost", K::eU32,
         "Bad InternationalShippingCost field in CSubscriptionRecord"},
        {eRequiredKeyType, "RequiredKeyType", K::eU32, "Bad RequiredKeyType field in CSubscriptionRecord"},
        {eIsCyberCafe, "IsCyberCafe", K::eBool, "Bad IsCyberCafe field in CSubscriptionRecord"},
        {eGameCode, "GameCode", K::eU32, "Bad GameCode field in CSubscriptionRecord"},
        {eGameCodeDesc, "GameCodeDesc", K::eTextNotEmpty, "Empty GameCodeDesc in CSubscriptionRecord"},
        {eIsDisabled, "IsDisabled", K::eBool, "Bad OptionalIsDisabled field in CSubscriptionRecord"},
        {eRequiresCD, "RequiresCD", K::eBool, "Bad OptionalRequiresCD field in CSubscriptionRecord"},
        {eTerritoryCode, "TerritoryCode", K::eU32, "Bad OptionalTerritoryCode field in CSubscriptionRecord"},
        {eIsKorvo3Subscription, "IsKorvo3Subscription", K::eBool,
         "Bad OptionalIsKorvo3Subscription field in CSubscriptionRecord"},
        {eExtendedInfoRecord, "ExtendedInfoRecord", K::eSubRecord, nullptr, &CSubExtendedInfoRecord::Schema()},
    };
    // Fields 1, 2, 3, 4, 6, 7 and 8 are required.
    static const TRecordSchema schema =
        TypedSchema("CSubscriptionRecord", &FailValidation, rules, 0x1DE, "Missing field in CSubscriptionRecord", true);
    return schema;
}

}  // namespace Varn
