// The client configuration record a config server hands out: the current and
// beta versions of the client's packages and tools, the passwords of the beta
// versions, and a table of custom package versions by package name.
//
// Validated on construction (see CTypedRecord); not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/CTypedRecord.h"

namespace Varn {

// One u32 version per custom package; the field name is the package name.
class CCustomPackageVersionsRecord : public CTypedRecord {
public:
    KORVO_RECORD_EXCEPTION(CCustomPackageVersionsRecord)
    static const TRecordSchema& Schema();

    CCustomPackageVersionsRecord(const void* pImage, size_t uSize);
    explicit CCustomPackageVersionsRecord(const std::vector<uint8_t>& image)
        : CCustomPackageVersionsRecord(image.data(), image.size()) {}

    // Version of the named package, or false when there is no such field.
    // A field of another size than 4 bytes is an internal consistency failure
    // (reported; its bytes are read as far as they go).
    bool FindVersion(const std::string& packageName, uint32_t& uVersion);
};

class CClientConfigRecord : public CTypedRecord {
public:
    KORVO_RECORD_EXCEPTION(CClientConfigRecord)
    static const TRecordSchema& Schema();

    // Field ids as stored.
    enum EFieldId : uint32_t {
        eVersionNum = 0,
        eCurrentClientBootstrapVersion = 1,
        eCurrentClientAppPackageVersion = 2,
        eCurrentLinuxClientVersion = 3,
        eCurrentWin32QtorUpdateToolVersion = 4,
        eCurrentLinuxQtorUpdateToolVersion = 5,
        eBetaClientBootstrapVersion = 6,
        eBetaClientBootstrapPassword = 7,
        eBetaClientAppPackageVersion = 8,
        eBetaClientAppPackagePassword = 9,
        eBetaWin32QtorUpdateToolVersion = 10,
        eBetaWin32QtorUpdateToolPassword = 11,
        eBetaLinuxQtorUpdateToolVersion = 12,
        eBetaLinuxQtorUpdateToolPassword = 13,
        eCustomPackageVersionsRecord = 14,
        eMinimumRequiredClientAppPackageVersion = 15,
    };
    static constexpr uint32_t cuRequiredVersion = 3;

    // Builds over a copy of the received bytes and validates them.
    CClientConfigRecord(const void* pImage, size_t uSize);
    explicit CClientConfigRecord(const std::vector<uint8_t>& image)
        : CClientConfigRecord(image.data(), image.size()) {}

    // Version of the named custom package from field 14. Throws
    // common::CRuntimeError "Custom client config field not found" when the
    // field or the package is absent.
    uint32_t GetCustomPackageVersion(const std::string& packageName);

    uint32_t GetVersionNum() { return GetU32(eVersionNum); }
    uint32_t GetCurrentClientBootstrapVersion() { return GetU32(eCurrentClientBootstrapVersion); }
    uint32_t GetCurrentClientAppPackageVersion() { return GetU32(eCurrentClientAppPackageVersion); }
    uint32_t GetBetaClientAppPackageVersion() { return GetU32(eBetaClientAppPackageVersion); }
    std::string GetBetaClientAppPackagePassword() { return GetText(eBetaClientAppPackagePassword); }
};

}  // namespace Varn
