// The application record of the content description record and the records
// below it: launch options, icons, versions, file systems (depots).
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

// Keys: launch option ids; no data.
class CAppVersionLaunchOptionIdsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppVersionLaunchOptionIdsRecord)
};

class CAppLaunchOptionRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppLaunchOptionRecord)
    enum EFieldId : uint32_t {
        eDescription = 1,
        eCommandLine = 2,
        eAppIconIdx = 3,
        eNoDesktopShortcut = 4,
        eNoStartMenuShortcut = 5,
        eLongRunningUnattended = 6,
    };
    std::string GetDescription() { return GetText(eDescription); }
    std::string GetCommandLine() { return GetText(eCommandLine); }
};

// Keys: launch option indexes; each field a CAppLaunchOptionRecord.
class CAppLaunchOptionsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppLaunchOptionsRecord)
};

// Keys: icon indexes; each field the icon's bytes.
class CAppIconsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppIconsRecord)
};

class CAppVersionInfoRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppVersionInfoRecord)
    enum EFieldId : uint32_t {
        eDescription = 1,
        eVersionId = 2,
        eIsNotAvailable = 3,
        eLaunchOptionIdsRecord = 4,
        eDepotEncryptionKey = 5,
        eIsEncryptionKeyAvailable = 6,
        eIsRebased = 7,
        eIsLongVersionRoll = 8,  // optional
    };
    static constexpr size_t cuDepotEncryptionKeyLength = 32;

    std::string GetDescription() { return GetText(eDescription); }
    uint32_t GetVersionId() { return GetU32(eVersionId); }
    bool IsNotAvailable() { return GetBool(eIsNotAvailable); }
    // Empty or 32 characters.
    std::string GetDepotEncryptionKey() { return GetText(eDepotEncryptionKey); }
    bool IsEncryptionKeyAvailable() { return GetBool(eIsEncryptionKeyAvailable); }
    bool IsRebased() { return GetBool(eIsRebased); }
};

// Keys: version ids; each field a CAppVersionInfoRecord. Never empty.
class CAppVersionsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppVersionsRecord)
};

// One file system (depot) an application mounts.
class CAppFilesystemRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppFilesystemRecord)
    enum EFieldId : uint32_t {
        eAppId = 1,      // the depot's application id
        eMountName = 2,  // may be empty: the install directory itself
        eIsOptional = 3,
    };
    uint32_t GetAppId() { return GetU32(eAppId); }
    std::string GetMountName() { return GetText(eMountName); }
    bool IsOptional() { return GetBool(eIsOptional); }
};

// Keys: file system indexes; each field a CAppFilesystemRecord.
class CAppFilesystemsRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppFilesystemsRecord)
};

// A file system of an application, as the update reads it.
struct TAppFilesystem {
    uint32_t uAppId = 0;
    std::string mountName;
    bool bIsOptional = false;
};

class CAppRecord : public CTypedRecord {
public:
    KORVO_TYPED_RECORD(CAppRecord)
    enum EFieldId : uint32_t {
        eAppId = 1,
        eName = 2,
        eInstallDirName = 3,
        eMinCacheFileSizeMB = 4,
        eMaxCacheFileSizeMB = 5,
        eAppLaunchOptionsRecord = 6,
        eAppIconsRecord = 7,
        eOnFirstLaunch = 8,
        eIsBandwidthGreedy = 9,
        eAppVersionsRecord = 10,
        eCurrentVersionId = 11,
        eFilesystemsRecord = 12,
        eTrickleVersionId = 13,
        eAppUserDefinedRecord = 14,  // optional
        eBetaVersionPassword = 15,
        eBetaVersionId = 16,
        eLegacyInstallDirName = 17,  // optional
        eSkipMFPOverwrite = 18,      // optional
        eUseFilesystemDvr = 19,      // optional
        eManifestOnlyApp = 20,       // optional
        eAppOfManifestOnlyCache = 21,  // optional
    };

    uint32_t GetAppId() { return GetU32(eAppId); }
    std::string GetName() { return GetText(eName); }
    std::string GetInstallDirName() { return GetText(eInstallDirName); }
    // Empty when the optional field is absent.
    std::string GetLegacyInstallDirName();
    uint32_t GetCurrentVersionId() { return GetU32(eCurrentVersionId); }
    uint32_t GetTrickleVersionId() { return GetU32(eTrickleVersionId); }
    uint32_t GetBetaVersionId() { return GetU32(eBetaVersionId); }
    std::string GetBetaVersionPassword() { return GetText(eBetaVersionPassword); }

    // The file systems in the record's iteration order (by index).
    std::vector<TAppFilesystem> GetFilesystems();
    // The record of a version; "Field does not exist" when unknown.
    CAppVersionInfoRecord GetVersionRecord(uint32_t uVersionId);
    // The depot encryption key of a version (empty when none).
    std::string GetDepotEncryptionKey(uint32_t uVersionId) { return GetVersionRecord(uVersionId).GetDepotEncryptionKey(); }
};

}  // namespace Varn
