/*
 * Builds record images field by field and assembles ready-made client config, application and
 * content description records from short descriptions. A CRecordBuilder keeps its fields as name
 * and byte pairs in the order each was first set; numeric ids become four-byte little-endian
 * names, the typed setters store little-endian values or zero-terminated text, and every setter
 * ends in SetRaw. Serialize turns the list into a CMultiFieldBlob image. The Make functions fill
 * the fields the matching schemas ask for, nesting builders for the sub-records.
 */
#include "records/CRecordBuilder.h"

#include <algorithm>
#include <limits>

#include "blob/CMultiFieldBlob.h"
#include "core/ByteIO.h"
#include "records/CClientConfigRecord.h"
#include "records/CContentDescriptionRecord.h"

namespace Varn {
namespace {

// Example: id 5 gives the four bytes 05 00 00 00.
std::string NumericName(uint32_t id) {
    uint8_t au8Name[4];
    common::StoreLE32(au8Name, id);
    return std::string(reinterpret_cast<const char*>(au8Name), sizeof au8Name);
}

}  // namespace

CRecordBuilder& CRecordBuilder::SetRaw(std::string name, const void* pData, size_t uSize) {
    // The limits keep later casts exact: Serialize passes each length as uint32_t, and a name
    // longer than 65535 bytes is refused; either failure throws before anything changes.
    if (uSize > std::numeric_limits<uint32_t>::max() || name.size() > std::numeric_limits<uint16_t>::max())
        throw common::CRuntimeError("CRecordBuilder: field too large", common::cStaticText);
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    std::vector<uint8_t> data(p, p + uSize);
    // Setting a name already present replaces its data in place, so the field keeps the position
    // it was first given; the lookup is linear in the field count.
    auto it = std::find_if(m_Fields.begin(), m_Fields.end(), [&](const auto& field) { return field.first == name; });
    if (it != m_Fields.end()) {
        it->second = std::move(data);
    } else {
        m_Fields.emplace_back(std::move(name), std::move(data));
    }
    return *this;
}

CRecordBuilder& CRecordBuilder::SetU32(uint32_t id, uint32_t uValue) {
    uint8_t au8[4];
    common::StoreLE32(au8, uValue);
    return SetBytes(id, au8, sizeof au8);
}

CRecordBuilder& CRecordBuilder::SetU16(uint32_t id, uint16_t uValue) {
    uint8_t au8[2];
    common::StoreLE16(au8, uValue);
    return SetBytes(id, au8, sizeof au8);
}

CRecordBuilder& CRecordBuilder::SetTime(uint32_t id, uint64_t uPackedTime) {
    uint8_t au8[8];
    common::StoreLE64(au8, uPackedTime);
    return SetBytes(id, au8, sizeof au8);
}

CRecordBuilder& CRecordBuilder::SetBool(uint32_t id, bool bValue) {
    uint8_t u8 = bValue ? 1 : 0;
    return SetBytes(id, &u8, 1);
}

CRecordBuilder& CRecordBuilder::SetText(uint32_t id, std::string_view text) {
    // The copy supplies the terminator: the field holds the text plus one zero byte, so empty text
    // stores a single zero byte.
    std::string terminated(text);
    return SetBytes(id, terminated.c_str(), terminated.size() + 1);
}

CRecordBuilder& CRecordBuilder::SetBytes(uint32_t id, const void* pData, size_t uSize) {
    return SetRaw(NumericName(id), pData, uSize);
}

CRecordBuilder& CRecordBuilder::SetNamedBytes(std::string_view name, const void* pData, size_t uSize) {
    return SetRaw(std::string(name), pData, uSize);
}

CRecordBuilder& CRecordBuilder::SetNamedU32(std::string_view name, uint32_t uValue) {
    uint8_t au8[4];
    common::StoreLE32(au8, uValue);
    return SetNamedBytes(name, au8, sizeof au8);
}

bool CRecordBuilder::Remove(uint32_t id) {
    // Only fields named by a numeric id are matched here; a named field matches only if its name
    // equals the id's four-byte form.
    const std::string name = NumericName(id);
    auto it = std::find_if(m_Fields.begin(), m_Fields.end(), [&](const auto& field) { return field.first == name; });
    if (it == m_Fields.end()) return false;
    m_Fields.erase(it);
    return true;
}

bool CRecordBuilder::Has(uint32_t id) const {
    const std::string name = NumericName(id);
    return std::any_of(m_Fields.begin(), m_Fields.end(), [&](const auto& field) { return field.first == name; });
}

std::vector<uint8_t> CRecordBuilder::Serialize() const {
    std::vector<common::CMultiFieldBlob::TFieldToAdd> fields;
    fields.reserve(m_Fields.size());
    // Each entry points into the vectors held by m_Fields, which stay untouched until AddFields
    // has read them.
    for (const auto& [name, data] : m_Fields)
        fields.push_back({common::CMultiFieldBlob::CFieldName(name), data.data(), uint32_t(data.size())});
    // The blob is sized for the field count up front; an empty builder skips AddFields and
    // serializes a blob with no fields.
    common::CMultiFieldBlob blob(uint32_t(m_Fields.size()), 0);
    if (!fields.empty()) blob.AddFields(fields);
    std::vector<uint8_t> image = blob.GetSerializedImageCopy();
    // Records travel without spare capacity.
    image.resize(blob.GetSizeOfSerializedBlob());
    common::StoreLE32(image.data() + 6, 0);
    return image;
}

// --- Ready-made records ------------------------------------------------------

CRecordBuilder MakeClientConfigRecordBuilder(const std::map<std::string, uint32_t>& customPackageVersions) {
    using R = CClientConfigRecord;
    CRecordBuilder record;
    // The version is the one CClientConfigRecord requires (3); every package and tool version
    // below is zero and every beta password is the text beta.
    record.SetU32(R::eVersionNum, R::cuRequiredVersion);
    for (uint32_t id : {R::eCurrentClientBootstrapVersion, R::eCurrentClientAppPackageVersion,
                        R::eCurrentLinuxClientVersion, R::eCurrentWin32QtorUpdateToolVersion,
                        R::eCurrentLinuxQtorUpdateToolVersion, R::eBetaClientBootstrapVersion})
        record.SetU32(id, 0);
    record.SetText(R::eBetaClientBootstrapPassword, "beta");
    record.SetU32(R::eBetaClientAppPackageVersion, 0);
    record.SetText(R::eBetaClientAppPackagePassword, "beta");
    record.SetU32(R::eBetaWin32QtorUpdateToolVersion, 0);
    record.SetText(R::eBetaWin32QtorUpdateToolPassword, "beta");
    record.SetU32(R::eBetaLinuxQtorUpdateToolVersion, 0);
    record.SetText(R::eBetaLinuxQtorUpdateToolPassword, "beta");
    // Field 14 is written only when there are custom packages; std::map hands them over sorted by
    // name, and each becomes a 4-byte field named by its package, the form
    // CCustomPackageVersionsRecord::FindVersion reads back.
    if (!customPackageVersions.empty()) {
        CRecordBuilder packages;
        for (const auto& [name, uVersion] : customPackageVersions) packages.SetNamedU32(name, uVersion);
        record.SetRecord(R::eCustomPackageVersionsRecord, packages);
    }
    return record;
}

CRecordBuilder MakeAppRecordBuilder(const TAppDescription& app) {
    using R = CAppRecord;
    std::vector<uint32_t> versionIds = app.versionIds;
    // The current version is added when missing so the versions table has an entry for it: ids {1,
    // 2} with current 3 become {1, 2, 3}.
    if (std::find(versionIds.begin(), versionIds.end(), app.uCurrentVersionId) == versionIds.end())
        versionIds.push_back(app.uCurrentVersionId);

    CRecordBuilder versions;
    for (uint32_t uVersionId : versionIds) {
        using V = CAppVersionInfoRecord;
        CRecordBuilder version;
        // Each version lists launch option 0, the single launch option built below; the encryption
        // key counts as available only when its text is nonempty.
        version.SetText(V::eDescription, "Version " + std::to_string(uVersionId))
            .SetU32(V::eVersionId, uVersionId)
            .SetBool(V::eIsNotAvailable, false)
            .SetRecord(V::eLaunchOptionIdsRecord, CRecordBuilder().SetKey(0))
            .SetText(V::eDepotEncryptionKey, app.depotEncryptionKey)
            .SetBool(V::eIsEncryptionKeyAvailable, !app.depotEncryptionKey.empty())
            .SetBool(V::eIsRebased, false);
        versions.SetRecord(uVersionId, version);
    }

    CRecordBuilder filesystems;
    uint32_t uIndex = 0;
    for (const TDepotMount& mount : app.filesystems) {
        using F = CAppFilesystemRecord;
        // Mounts are keyed 0, 1, 2 and so on, in the order given.
        filesystems.SetRecord(uIndex++, CRecordBuilder()
                                            .SetU32(F::eAppId, mount.uDepotId)
                                            .SetText(F::eMountName, mount.mountName)
                                            .SetBool(F::eIsOptional, mount.bIsOptional));
    }

    using L = CAppLaunchOptionRecord;
    CRecordBuilder launchOption;
    launchOption.SetText(L::eDescription, app.name)
        .SetText(L::eCommandLine, app.installDirName)
        .SetU32(L::eAppIconIdx, 0)
        .SetBool(L::eNoDesktopShortcut, true)
        .SetBool(L::eNoStartMenuShortcut, true)
        .SetBool(L::eLongRunningUnattended, false);

    CRecordBuilder record;
    // The trickle version is the current version, and the icons table is an empty sub-record.
    record.SetU32(R::eAppId, app.uAppId)
        .SetText(R::eName, app.name)
        .SetText(R::eInstallDirName, app.installDirName)
        .SetU32(R::eMinCacheFileSizeMB, 0)
        .SetU32(R::eMaxCacheFileSizeMB, 0)
        .SetRecord(R::eAppLaunchOptionsRecord, CRecordBuilder().SetRecord(0, launchOption))
        .SetRecord(R::eAppIconsRecord, CRecordBuilder())
        .SetU32(R::eOnFirstLaunch, 0)
        .SetBool(R::eIsBandwidthGreedy, false)
        .SetRecord(R::eAppVersionsRecord, versions)
        .SetU32(R::eCurrentVersionId, app.uCurrentVersionId)
        .SetRecord(R::eFilesystemsRecord, filesystems)
        .SetU32(R::eTrickleVersionId, app.uCurrentVersionId)
        .SetText(R::eBetaVersionPassword, app.betaVersionPassword)
        .SetU32(R::eBetaVersionId, app.uBetaVersionId);
    return record;
}

CRecordBuilder MakeContentDescriptionRecordBuilder(const std::vector<TAppDescription>& apps, bool bFullRecord,
                                                   uint64_t uLastChangedTime) {
    using R = CContentDescriptionRecord;
    CRecordBuilder allApps, publicKeys, privateKeys, appIds, index;
    // A repeated application id replaces its earlier public and private key entries rather than
    // adding a second one.
    for (const TAppDescription& app : apps) {
        allApps.SetRecord(app.uAppId, MakeAppRecordBuilder(app));
        if (!app.publicKeyText.empty()) publicKeys.SetText(app.uAppId, app.publicKeyText);
        // Every application gets an empty private key, but the table is attached only for the full
        // form, since the stripped-down schema rejects field 6.
        privateKeys.SetBytes(app.uAppId, nullptr, 0);
        appIds.SetKey(app.uAppId);
        // Each application maps to key 1, the id of the single subscription built below, which
        // lists every application.
        index.SetRecord(app.uAppId, CRecordBuilder().SetKey(1));
    }

    using S = CSubscriptionRecord;
    CRecordBuilder subscription;
    subscription.SetU32(S::eSubscriptionId, 1)
        .SetText(S::eName, "Everything")
        .SetU16(S::eBillingType, S::eNoCost)
        .SetU32(S::eCostInCents, 0)
        .SetRecord(S::eSubscriptionAppIdsRecord, appIds)
        .SetU32(S::eOnSubscribeRunAppId, apps.empty() ? 0 : apps.front().uAppId)
        .SetU32(S::eOnSubscribeRunLaunchOptionIdx, 0);

    CRecordBuilder record;
    record.SetU16(R::eVersionNum, R::cuRequiredVersion)
        .SetRecord(R::eAllAppsRecord, allApps)
        .SetRecord(R::eAllSubscriptionsRecord, CRecordBuilder().SetRecord(1, subscription))
        .SetTime(R::eLastChangedExistingAppOrSubscriptionTime, uLastChangedTime);
    // The index is left out when there are no applications, as its schema carries a message for an
    // empty table.
    if (!apps.empty()) record.SetRecord(R::eIndexAppIdToSubscriptionIdsRecord, index);
    record.SetRecord(R::eAllAppsPublicKeysRecord, publicKeys);
    if (bFullRecord) record.SetRecord(R::eAllAppsEncryptedPrivateKeysRecord, privateKeys);
    return record;
}

}  // namespace Varn
