#include "updater/UpdateDriver.h"

#include <cstdio>

#include <cstdlib>
#include <memory>
#include <string>

#include "blob/IRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "core/CRuntimeError.h"
#include "discovery/CClientConfigRecord.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/ServerAddressCache.h"
#include "updater/Bootstrapper.h"
#include "updater/PackageDownload.h"
#include "updater/PackageInstall.h"

namespace updater {

CPackageVersions GetPackageVersions() {
    constexpr const char* cszClientAppVersionNumKey = "ClientAppVersionNum";
    CPackageVersions versions;
    // Installed version: the registry text, read as the C library reads a
    // leading decimal number ("0" when there is none).
    std::shared_ptr<common::IRegistry> registry = Varn::GetDiscoveryRegistry();
    std::string installed = "0";
    if (registry->ValueExists(cszClientAppVersionNumKey, cszPackageName))
        installed = registry->GetStringValue(cszClientAppVersionNumKey, cszPackageName);
    versions.uInstalled = static_cast<uint32_t>(static_cast<int32_t>(std::strtol(installed.c_str(), nullptr, 10)));

    // Current version: announced by a config server, chosen through its cache.
    std::unique_ptr<Varn::CClientConfigRecord> pRecord =
        Varn::GetClientConfigRecord(common::CIPAddrPort(common::cu32NoIPAddr, 0), nullptr);
    versions.uCurrent = pRecord->GetCustomPackageVersion(cszPackageName);
    return versions;
}

bool PackageNeedsUpdate(const CPackageVersions& versions) {
    std::string inhibit;
    if (!common::GetMainConfigDatabase()->GetString("BootStrapperInhibitCustomChecksum", &inhibit)) inhibit.clear();
    if (versions.uCurrent != versions.uInstalled) return true;
    // "enable" suppresses updates caused by changed files, never those
    // caused by missing ones.
    bool bMissing = false;
    bool bVerified = VerifyCustomChecksums(cszPackageName, bMissing);
    return (!bVerified && inhibit != "enable") || bMissing;
}

void UpdatePackage(const CPackageVersions& versions) {
    std::printf("Updating from version %d to version %d\n", static_cast<int>(versions.uInstalled),
                static_cast<int>(versions.uCurrent));
    std::fflush(stdout);
    DownloadPackageFile(PackageFileName(cszPackageName, versions.uCurrent), &PrintDownloadProgress);
    InstallPackage(cszPackageName, versions.uInstalled, versions.uCurrent);
}

namespace {
// The console state of the download printer: the last printed percentage
// (never reset) and whether its line still waits for its line end.
uint32_t s_uLastPercent = 0xFFFFFFFF;
bool s_bProgressLineOpen = false;
}  // namespace

void PrintDownloadProgress(uint32_t totalBytes, uint32_t bytesRemaining) {
    if (s_uLastPercent == 0xFFFFFFFF) {
        std::printf("Downloading. . .");
        s_uLastPercent = 0;
        s_bProgressLineOpen = true;
    }
    uint32_t percent = totalBytes == 0 ? 100 : (totalBytes - bytesRemaining) * 100u / totalBytes;
    if (percent - s_uLastPercent > 10) {
        std::printf(" .");
        s_uLastPercent = percent;
        s_bProgressLineOpen = true;
    }
    std::fflush(stdout);
}

void EndDownloadProgressLine() noexcept {
    if (!s_bProgressLineOpen) return;
    s_bProgressLineOpen = false;
    std::printf("\n");
    std::fflush(stdout);
}

void PrintErrorLine(const char* pszExport, const char* pszText) noexcept {
    EndDownloadProgressLine();
    std::printf("ERROR: %s - %s\n", pszExport, pszText);
    std::fflush(stdout);
}

}  // namespace updater
