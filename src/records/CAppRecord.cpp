/*
 * Builds the validation tables for the application record and the records nested in it, and adds
 * accessors that walk from an application to its file systems and versions. Each Schema() returns
 * a function-local static built on its first call. A parent's rule table takes the address of each
 * child's schema, so building CAppRecord's schema builds the whole tree below it first.
 * TypedSchema gets one rule per field plus a mask of required field ids, with bit n standing for
 * field n. KeyedSchema describes records whose fields are keyed entries of one shape. The
 * accessors rely on the required fields having been enforced when the record was constructed.
 */
#include "records/CAppRecord.h"

namespace Varn {

using K = EFieldKind;

// Key-only shape: the keys themselves are the content, so there is no rule table, no child schema
// and no empty-record message.
const TRecordSchema& CAppVersionLaunchOptionIdsRecord::Schema() {
    static const TRecordSchema schema =
        KeyedSchema("CAppVersionLaunchOptionIdsRecord", &FailValidation, ERecordShape::eKeyOnly, nullptr, nullptr,
                    "Bad field in CAppVersionLaunchOptionIdsRecord");
    return schema;
}

const TRecordSchema& CAppLaunchOptionRecord::Schema() {
    static const TFieldRule rules[] = {
        {eDescription, "Description", K::eTextNotEmpty, "Empty description in CAppLaunchOption"},
        {eCommandLine, "CommandLine", K::eTextNotEmpty, "Empty command-line in CAppLaunchOption"},
        {eAppIconIdx, "AppIconIdx", K::eU32, "Bad AppIconIdx field in CAppLaunchOption"},
        {eNoDesktopShortcut, "bNoDesktopShortcut", K::eBool, "Bad bNoDesktopShortcut field in CAppLaunchOption"},
        {eNoStartMenuShortcut, "bNoStartMenuShortcut", K::eBool, "Bad bStartMenuDesktopShortcut field in CAppLaunchOption"},
        {eLongRunningUnattended, "bLongRunningUnattended", K::eBool,
         "Bad bLongRunningUnattended field in CAppLaunchOption"},
    };
    // Mask 0x7E sets bits 1 to 6, so all six launch-option fields are required.
    static const TRecordSchema schema =
        TypedSchema("CAppLaunchOptionRecord", &FailValidation, rules, 0x7E, "Missing field in CAppLaunchOption", true);
    return schema;
}

const TRecordSchema& CAppLaunchOptionsRecord::Schema() {
    // Each entry of the collection is checked against CAppLaunchOptionRecord's schema, whose
    // static is built here if it does not exist yet.
    static const TRecordSchema schema =
        KeyedSchema("CAppLaunchOptionsRecord", &FailValidation, ERecordShape::eCollection,
                    &CAppLaunchOptionRecord::Schema(), nullptr, "Bad field in CAppLaunchOptionsRecord");
    return schema;
}

const TRecordSchema& CAppIconsRecord::Schema() {
    // Keyed-bytes shape: the entries are raw icon data, so no child schema applies.
    static const TRecordSchema schema = KeyedSchema("CAppIconsRecord", &FailValidation, ERecordShape::eKeyedBytes,
                                                    nullptr, nullptr, "Bad field in CAppIconsRecord");
    return schema;
}

const TRecordSchema& CAppVersionInfoRecord::Schema() {
    // Field 8 is the only optional one here. Sub-record rules such as field 4 pass nullptr for the
    // message and point at the child schema instead.
    static const TFieldRule rules[] = {
        {eDescription, "Description", K::eTextNotEmpty, "Empty description in CAppVersionInfoRecord"},
        {eVersionId, "VersionId", K::eU32, "Bad VersionId field in CAppVersionInfoRecord"},
        {eIsNotAvailable, "bIsNotAvailable", K::eBool, "Bad bIsNotAvailable field in CAppVersionInfoRecord"},
        {eLaunchOptionIdsRecord, "LaunchOptionIdsRecord", K::eSubRecord, nullptr,
         &CAppVersionLaunchOptionIdsRecord::Schema()},
        {eDepotEncryptionKey, "DepotEncryptionKey", K::eDepotKey,
         "Bad field size for DepotEncryptionKey in CAppVersionInfoRecord"},
        {eIsEncryptionKeyAvailable, "bIsEncryptionKeyAvailable", K::eBool,
         "Bad bIsEncryptionKeyAvailable field in CAppVersionInfoRecord"},
        {eIsRebased, "bIsRebased", K::eBool, "Bad bIsRebased field in CAppVersionInfoRecord"},
        {eIsLongVersionRoll, "bIsLongVersionRoll", K::eBool,
         "Bad eOptionalIsLongVersionRoll field in CAppVersionInfoRecord"},
    };
    // Fields 1-7 required (the low eight bits of the mask must read 0xFE).
    static const TRecordSchema schema = TypedSchema("CAppVersionInfoRecord", &FailValidation, rules, 0xFE,
                                                    "Missing field in CAppVersionInfoRecord", true);
    return schema;
}

const TRecordSchema& CAppVersionsRecord::Schema() {
    // Only this collection passes an empty-record message as the fifth argument; the other keyed
    // schemas in this file pass nullptr there.
    static const TRecordSchema schema =
        KeyedSchema("CAppVersionsRecord", &FailValidation, ERecordShape::eCollection, &CAppVersionInfoRecord::Schema(),
                    "Empty CAppVersionsRecord", "Bad field in CAppVersionsRecord");
    return schema;
}

const TRecordSchema& CAppFilesystemRecord::Schema() {
    // MountName is plain eText with no message, so an empty mount name passes, unlike the
    // eTextNotEmpty fields.
    static const TFieldRule rules[] = {
        {eAppId, "AppId", K::eU32, "Bad eAppId field in CAppFilesystemRecord"},
        {eMountName, "MountName", K::eText, nullptr},
        {eIsOptional, "IsOptional", K::eBool, "Bad IsOptional field in CAppFilesystemRecord"},
    };
    // Mask 0xE sets bits 1 to 3, so all three fields are required.
    static const TRecordSchema schema = TypedSchema("CAppFilesystemRecord", &FailValidation, rules, 0xE,
                                                    "Missing field in CAppFilesystemRecord", true);
    return schema;
}

const TRecordSchema& CAppFilesystemsRecord::Schema() {
    static const TRecordSchema schema =
        KeyedSchema("CAppFilesystemsRecord", &FailValidation, ERecordShape::eCollection,
                    &CAppFilesystemRecord::Schema(), nullptr, "Bad field in CAppFilesystemsRecord");
    return schema;
}

const TRecordSchema& CAppRecord::Schema() {
    // Field 14 is checked only as an opaque sub-record, and the mask leaves it optional along with
    // fields 17 to 21.
    static const TFieldRule rules[] = {
        {eAppId, "AppId", K::eU32, "Bad AppId in CAppRecord"},
        {eName, "Name", K::eTextNotEmpty, "Empty Description in CAppRecord"},
        {eInstallDirName, "InstallDirName", K::eTextNotEmpty, "Empty InstallDirName in CAppRecord"},
        {eMinCacheFileSizeMB, "MinCacheFileSizeMB", K::eU32, "Bad MinCacheFileSizeMB field in CAppRecord"},
        {eMaxCacheFileSizeMB, "MaxCacheFileSizeMB", K::eU32, "Bad MaxCacheFileSizeMB field in CAppRecord"},
        {eAppLaunchOptionsRecord, "AppLaunchOptionsRecord", K::eSubRecord, nullptr, &CAppLaunchOptionsRecord::Schema()},
        {eAppIconsRecord, "AppIconsRecord", K::eSubRecord, nullptr, &CAppIconsRecord::Schema()},
        {eOnFirstLaunch, "OnFirstLaunch", K::eU32, "Bad OnFirstLaunch field in CAppRecord"},
        {eIsBandwidthGreedy, "IsBandwidthGreedy", K::eBool, "Bad IsBandwidthGreedy field in CAppRecord"},
        {eAppVersionsRecord, "AppVersionsRecord", K::eSubRecord, nullptr, &CAppVersionsRecord::Schema()},
        {eCurrentVersionId, "CurrentVersionId", K::eU32, "Bad CurrentVersionId in CAppRecord"},
        {eFilesystemsRecord, "FilesystemsRecord", K::eSubRecord, nullptr, &CAppFilesystemsRecord::Schema()},
        {eTrickleVersionId, "TrickleVersionId", K::eU32, "Bad TrickleVersionId in CAppRecord"},
        {eAppUserDefinedRecord, "AppUserDefinedRecord", K::eSubRecord, nullptr, &OpaqueRecordSchema()},
        {eBetaVersionPassword, "BetaVersionPassword", K::eTextNotEmpty, "Empty BetaVersionPassword in CAppRecord"},
        {eBetaVersionId, "BetaVersionId", K::eU32, "Bad BetaVersionId in CAppRecord"},
        {eLegacyInstallDirName, "LegacyInstallDirName", K::eTextNotEmpty, "Empty LegacyInstallDirName in CAppRecord"},
        {eSkipMFPOverwrite, "SkipMFPOverwrite", K::eBool, "Bad SkipMFPOverwrite field in CAppRecord"},
        {eUseFilesystemDvr, "UseFilesystemDvr", K::eBool, "Bad UseFilesystemDvr field in CAppRecord"},
        {eManifestOnlyApp, "ManifestOnlyApp", K::eBool, "Bad ManifestOnlyApp field in CAppRecord"},
        {eAppOfManifestOnlyCache, "AppOfManifestOnlyCache", K::eU32, "Bad AppOfManifestOnlyCache field in CAppRecord"},
    };
    // Fields 1-13, 15 and 16 are required.
    static const TRecordSchema schema =
        TypedSchema("CAppRecord", &FailValidation, rules, 0x1BFFE, "Missing field in CAppRecord", true);
    return schema;
}

// Field 17 is optional, so it is tested before GetText. A present value must pass eTextNotEmpty,
// so an empty result means the field is absent.
std::string CAppRecord::GetLegacyInstallDirName() {
    return HasField(eLegacyInstallDirName) ? GetText(eLegacyInstallDirName) : std::string();
}

// Field 12 is required, so the sub-record is present once validation has passed, and an empty
// collection yields an empty vector. Each entry is copied into a TAppFilesystem in the order
// GetFieldIds returns the ids.
std::vector<TAppFilesystem> CAppRecord::GetFilesystems() {
    CAppFilesystemsRecord filesystems = GetRecord<CAppFilesystemsRecord>(eFilesystemsRecord);
    std::vector<TAppFilesystem> result;
    for (uint32_t uIndex : filesystems.GetFieldIds()) {
        CAppFilesystemRecord filesystem = filesystems.GetRecord<CAppFilesystemRecord>(uIndex);
        result.push_back({filesystem.GetAppId(), filesystem.GetMountName(), filesystem.IsOptional()});
    }
    return result;
}

// There are two lookups. Field 10 is required and so resolves; only the lookup of uVersionId
// inside it can fail.
CAppVersionInfoRecord CAppRecord::GetVersionRecord(uint32_t uVersionId) {
    return GetRecord<CAppVersionsRecord>(eAppVersionsRecord).GetRecord<CAppVersionInfoRecord>(uVersionId);
}

}  // namespace Varn
