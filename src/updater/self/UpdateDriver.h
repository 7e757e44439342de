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
// executables changed), as CheckForUpdate reports it; never when the
// network announces version 0 (no package published).
bool PackageNeedsUpdate(const CPackageVersions& versions);
// Downloads, verifies and installs the current version; prints the update
// line and the download dots. Version 0 (no package published): does
// nothing.
void UpdatePackage(const CPackageVersions& versions);

// Console progress printer of a download: "Downloading. . ." on the first
// report, then " ." each time the whole percentage done has grown by more
// than 10 points since the last dot. A percentage that falls (the download
// started again, from another server) only moves the mark the next dot is
// counted from. The line gets no line end of its own. Sizes are 64 bits and
// the percentage is computed without overflow for any of them. Writes to
// standard output; not thread-safe.
class CDownloadProgressPrinter {
public:
    void Print(uint64_t u64TotalBytes, uint64_t u64BytesRemaining);
    // Ends the line when it is still open (something was printed on it
    // since the last call); prints nothing otherwise.
    void EndLine() noexcept;

    // The whole percentage done, 0 to 100 (100 for an empty download; bytes
    // remaining beyond the total count as none done).
    static uint32_t Percent(uint64_t u64TotalBytes, uint64_t u64BytesRemaining) noexcept;

private:
    bool m_bStarted = false;
    uint32_t m_uLastPercent = 0;
    bool m_bLineOpen = false;
};

// The process's printer of the package download (never reset).
void PrintDownloadProgress(uint64_t totalBytes, uint64_t bytesRemaining);
// Its EndLine: called before an error line and at the end of RunUpdate.
void EndDownloadProgressLine() noexcept;
// An export's error line, "ERROR: <export> - <text>\n", on a line of its own.
void PrintErrorLine(const char* pszExport, const char* pszText) noexcept;

}  // namespace updater
