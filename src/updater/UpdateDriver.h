// The self-update driver behind CheckForUpdate and RunUpdate: the steps each
// export runs, from reading the installed version to recording the new one.
// Every failure is an exception; the exports turn it into their error line.
#pragma once

#include <cstdint>

namespace updater {

// The name of the updater's own package, also its registry value name.
inline constexpr const char* cszPackageName = "KorvoAPIUpdater";

struct CPackageVersions {
    uint32_t uInstalled = 0;
    uint32_t uCurrent = 0;
};

// Installed version from the client registry, current version from a config
// server's client configuration record.
CPackageVersions GetPackageVersions();
// True when the package must be updated (versions differ or recorded
// executables changed), as CheckForUpdate reports it.
bool PackageNeedsUpdate(const CPackageVersions& versions);
// Downloads, verifies and installs the current version; prints the update
// line and the download dots.
void UpdatePackage(const CPackageVersions& versions);

// Console progress printer of the package download. Its line ("Downloading.
// . ." and the dots) gets no line end of its own.
void PrintDownloadProgress(uint32_t totalBytes, uint32_t bytesRemaining);
// Ends the printer's line when it is still open (something was printed on
// it since the last call); prints nothing otherwise. Called before an error
// line and at the end of RunUpdate. Not thread-safe, like the printer.
void EndDownloadProgressLine() noexcept;
// An export's error line, "ERROR: <export> - <text>\n", on a line of its own.
void PrintErrorLine(const char* pszExport, const char* pszText) noexcept;

}  // namespace updater
