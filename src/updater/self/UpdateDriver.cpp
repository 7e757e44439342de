#include "updater/self/UpdateDriver.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "blob/IRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "core/CRuntimeError.h"
#include "records/CClientConfigRecord.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/ServerAddressCache.h"
#include "updater/self/Bootstrapper.h"
#include "updater/self/PackageDownload.h"
#include "updater/self/PackageInstall.h"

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
    // Version 0 is no package at all (a network that has published none):
    // there is nothing to fetch, and a file list to check against does not
    // exist.
    if (versions.uCurrent == 0) return false;
    if (versions.uCurrent != versions.uInstalled) return true;
    // "enable" suppresses updates caused by changed files, never those
    // caused by missing ones.
    bool bMissing = false;
    bool bVerified = VerifyCustomChecksums(cszPackageName, bMissing);
    return (!bVerified && inhibit != "enable") || bMissing;
}

void UpdatePackage(const CPackageVersions& versions) {
    if (versions.uCurrent == 0) return;  // no package announced: nothing to fetch or install
    std::printf("Updating from version %d to version %d\n", static_cast<int>(versions.uInstalled),
                static_cast<int>(versions.uCurrent));
    std::fflush(stdout);
    DownloadPackageFile(PackageFileName(cszPackageName, versions.uCurrent), &PrintDownloadProgress);
    InstallPackage(cszPackageName, versions.uInstalled, versions.uCurrent);
}

uint32_t CDownloadProgressPrinter::Percent(uint64_t u64TotalBytes, uint64_t u64BytesRemaining) noexcept {
    if (u64TotalBytes == 0) return 100;
    const uint64_t u64Done = u64TotalBytes - std::min(u64BytesRemaining, u64TotalBytes);
    // Widened before multiplying: done * 100 stays below 2^64 for every
    // total up to 2^64 / 100; beyond that the total is divided instead.
    if (u64TotalBytes <= UINT64_MAX / 100) return uint32_t(u64Done * 100 / u64TotalBytes);
    return uint32_t(u64Done / (u64TotalBytes / 100));
}

void CDownloadProgressPrinter::Print(uint64_t u64TotalBytes, uint64_t u64BytesRemaining) {
    if (!m_bStarted) {
        std::printf("Downloading. . .");
        m_bStarted = true;
        m_uLastPercent = 0;
        m_bLineOpen = true;
    }
    const uint32_t uPercent = Percent(u64TotalBytes, u64BytesRemaining);
    if (uPercent < m_uLastPercent) {
        m_uLastPercent = uPercent;  // started again: count from here
    } else if (uPercent - m_uLastPercent > 10) {
        std::printf(" .");
        m_uLastPercent = uPercent;
        m_bLineOpen = true;
    }
    std::fflush(stdout);
}

void CDownloadProgressPrinter::EndLine() noexcept {
    if (!m_bLineOpen) return;
    m_bLineOpen = false;
    std::printf("\n");
    std::fflush(stdout);
}

namespace {
CDownloadProgressPrinter& ProcessPrinter() noexcept {
    static CDownloadProgressPrinter s_Printer;
    return s_Printer;
}
}  // namespace

void PrintDownloadProgress(uint64_t totalBytes, uint64_t bytesRemaining) {
    ProcessPrinter().Print(totalBytes, bytesRemaining);
}

void EndDownloadProgressLine() noexcept { ProcessPrinter().EndLine(); }

void PrintErrorLine(const char* pszExport, const char* pszText) noexcept {
    EndDownloadProgressLine();
    std::printf("ERROR: %s - %s\n", pszExport, pszText);
    std::fflush(stdout);
}

}  // namespace updater
