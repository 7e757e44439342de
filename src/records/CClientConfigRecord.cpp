/*
 * Describes the client configuration record and its nested table of per-package versions, which is
 * keyed by name, and answers version queries against them. Both constructors hand the raw image to
 * CTypedRecord together with their function-local static schema. GetCustomPackageVersion goes from
 * the outer record through the optional custom-versions field into the named table. There
 * FindVersion decodes one little-endian 32-bit value.
 */
#include "records/CClientConfigRecord.h"

#include <algorithm>
#include <cstring>

#include "core/ByteIO.h"
#include "core/DebugAssert.h"

namespace Varn {

// Named-versions shape with no child schema and no messages: entries are looked up by package name
// rather than by numeric id.
const TRecordSchema& CCustomPackageVersionsRecord::Schema() {
    static const TRecordSchema schema = KeyedSchema("CCustomPackageVersionsRecord", &FailValidation,
                                                    ERecordShape::eNamedVersions, nullptr, nullptr, nullptr);
    return schema;
}

CCustomPackageVersionsRecord::CCustomPackageVersionsRecord(const void* pImage, size_t uSize)
    : CTypedRecord(Schema(), pImage, uSize) {}

// The name is wrapped in CFieldName so the lookup goes by name. The method returns false, leaving
// uVersion untouched, when no field matches.
bool CCustomPackageVersionsRecord::FindVersion(const std::string& packageName, uint32_t& uVersion) {
    uint32_t uSize = 0;
    const uint8_t* pData = FindField(CFieldName(packageName), &uSize);
    if (!pData) return false;
    KORVO_CHECK(uSize == sizeof(uint32_t), "ClientConfigDBKeyRecord", 705);
    // Go on as if the check had passed, reading no further than the field.
    uint8_t au8Value[4] = {};
    // Copies at most four bytes into the zeroed array. A two-byte field 05 01 leaves 05 01 00 00,
    // which LoadLE32 reads as 0x105 (261).
    std::memcpy(au8Value, pData, std::min<uint32_t>(uSize, sizeof au8Value));
    uVersion = common::LoadLE32(au8Value);
    return true;
}

const TRecordSchema& CClientConfigRecord::Schema() {
    using K = EFieldKind;
    // VersionNum is the only rule given a version, cuRequiredVersion, to check against. The text
    // passed last to TypedSchema is the prefix it receives for that check.
    static const TFieldRule rules[] = {
        {eVersionNum, "VersionNum", K::eVersionU32, "Bad VersionNum field in ClientConfigRecord", nullptr,
         cuRequiredVersion},
        {eCurrentClientBootstrapVersion, "CurrentClientBootstrapVersion", K::eU32,
         "Bad eCurrentClientBootstrapVersion field in CClientConfigRecord"},
        {eCurrentClientAppPackageVersion, "CurrentClientAppPackageVersion", K::eU32,
         "Bad eCurrentClientAppPackageVersion field in CClientConfigRecord"},
        {eCurrentLinuxClientVersion, "CurrentLinuxClientVersion", K::eU32,
         "Bad eCurrentLinuxClientVersion field in CClientConfigRecord"},
        {eCurrentWin32QtorUpdateToolVersion, "CurrentWin32QtorUpdateToolVersion", K::eU32,
         "Bad eCurrentWin32QtorUpdateToolVersion field in CClientConfigRecord"},
        {eCurrentLinuxQtorUpdateToolVersion, "CurrentLinuxQtorUpdateToolVersion", K::eU32,
         "Bad eCurrentLinuxQtorUpdateToolVersion field in CClientConfigRecord"},
        {eBetaClientBootstrapVersion, "BetaClientBootstrapVersion", K::eU32,
         "Bad eBetaClientBootstrapVersion field in CClientConfigRecord"},
        {eBetaClientBootstrapPassword, "BetaClientBootstrapPassword", K::eTextNotEmpty,
         "Empty BetaClientBootstrapPassword in CClientConfigRecord"},
        {eBetaClientAppPackageVersion, "BetaClientAppPackageVersion", K::eU32,
         "Bad eBetaClientAppPackageVersion field in CClientConfigRecord"},
        {eBetaClientAppPackagePassword, "BetaClientAppPackagePassword", K::eTextNotEmpty,
         "Empty eBetaClientAppPackagePassword in CClientConfigRecord"},
        {eBetaWin32QtorUpdateToolVersion, "BetaWin32QtorUpdateToolVersion", K::eU32,
         "Bad eBetaWin32QtorUpdateToolVersion field in CClientConfigRecord"},
        {eBetaWin32QtorUpdateToolPassword, "BetaWin32QtorUpdateToolPassword", K::eTextNotEmpty,
         "Empty eBetaWin32QtorUpdateToolPassword in CClientConfigRecord"},
        {eBetaLinuxQtorUpdateToolVersion, "BetaLinuxQtorUpdateToolVersion", K::eU32,
         "Bad eBetaLinuxQtorUpdateToolVersion field in CClientConfigRecord"},
        {eBetaLinuxQtorUpdateToolPassword, "BetaLinuxQtorUpdateToolPassword", K::eTextNotEmpty,
         "Empty eBetaLinuxQtorUpdateToolPassword in CClientConfigRecord"},
        {eCustomPackageVersionsRecord, "CustomPackageVersionsRecord", K::eSubRecord, nullptr,
         &CCustomPackageVersionsRecord::Schema()},
        {eMinimumRequiredClientAppPackageVersion, "MinimumRequiredClientAppPackageVersion", K::eU32,
         "Bad eMinimumClientAppPackageVersion field in CClientConfigRecord"},
    };
    // Fields 0-13 are required; 14 and 15 may be absent.
    static const TRecordSchema schema = TypedSchema("CClientConfigRecord", &FailValidation, rules, 0x3FFF,
                                                    "Missing field in CClientConfigRecord", false,
                                                    "ClientConfigRecord is version ");
    return schema;
}

// The image goes to CTypedRecord with this class's schema, which is built on the first
// construction.
CClientConfigRecord::CClientConfigRecord(const void* pImage, size_t uSize) : CTypedRecord(Schema(), pImage, uSize) {}

// The custom-versions field is optional, so it is tested before GetRecord. An absent field and an
// unknown package end in the same CRuntimeError, so callers cannot tell them apart. A found
// version of 0 is returned like any other.
uint32_t CClientConfigRecord::GetCustomPackageVersion(const std::string& packageName) {
    uint32_t uVersion = 0;
    if (!HasField(eCustomPackageVersionsRecord) ||
        !GetRecord<CCustomPackageVersionsRecord>(eCustomPackageVersionsRecord).FindVersion(packageName, uVersion)) {
        throw common::CRuntimeError("Custom client config field not found", common::cStaticText);
    }
    return uVersion;
}

}  // namespace Varn
