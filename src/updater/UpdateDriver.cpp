#include "updater/UpdateDriver.h"

#include <cstdio>

#include "core/CRuntimeError.h"

namespace updater {

CPackageVersions GetPackageVersions() {
    throw common::CRuntimeError("No config server available: server discovery is not built in", common::cStaticText);
}

bool PackageNeedsUpdate(const CPackageVersions& versions) { return versions.uCurrent != versions.uInstalled; }

void UpdatePackage(const CPackageVersions& versions) {
    std::printf("Updating from version %d to version %d\n", static_cast<int>(versions.uInstalled),
                static_cast<int>(versions.uCurrent));
    throw common::CRuntimeError("Package download is not built in", common::cStaticText);
}

void PrintDownloadProgress(uint32_t totalBytes, uint32_t bytesRemaining) {
    static uint32_t s_uLastPercent = 0xFFFFFFFF;
    if (s_uLastPercent == 0xFFFFFFFF) {
        std::printf("Downloading. . .");
        s_uLastPercent = 0;
    }
    uint32_t percent = totalBytes == 0 ? 100 : (totalBytes - bytesRemaining) * 100u / totalBytes;
    if (percent - s_uLastPercent > 10) {
        std::printf(" .");
        s_uLastPercent = percent;
    }
    std::fflush(stdout);
}

}  // namespace updater
