/*
 * Resolves names against the current directory through OpenInstallName or StatusOf, both of which
 * normalise the name with common::NormaliseRelativeName before any access. Deletion with retries,
 * tree removal and status queries are built on these two. StatusOf folds every failure into a
 * default status, so the query functions do not throw for a refused or unreachable name; only
 * QueryFileSize throws, and only for a directory. SetFileAttributeFlags and WriteWholeFile pass
 * the name to the platform calls as given.
 */
#include "updater/self/BootstrapperFiles.h"

#include <chrono>
#include <thread>

#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "core/RelativeName.h"
#include "core/Win32Error.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/ReplaceFile.h"

namespace updater {

void SetFileAttributeFlags(const std::string& name, bool readOnly, bool hidden) {
    auto attributes = platform::GetFileAttributes(name);
    if (!attributes) throw common::CErrorCodeException("Failed to get file attributes", common::eErrorKindWin32, 0);
    uint32_t wanted = *attributes;
    wanted = readOnly ? (wanted | platform::cuFileAttributeReadOnly) : (wanted & ~platform::cuFileAttributeReadOnly);
    wanted = hidden ? (wanted | platform::cuFileAttributeHidden) : (wanted & ~platform::cuFileAttributeHidden);
    // An unchanged mask skips the write; other attribute bits pass through untouched.
    if (wanted == *attributes) return;
    if (!platform::SetFileAttributes(name, wanted))
        throw common::CErrorCodeException("Failed to set file attributes", common::eErrorKindWin32, 0);
}

void DeleteFileWithRetry(const std::string& name, double budgetSeconds, uint32_t pauseMs) {
    // Example: 1.0 s with 100 ms gives 10 attempts; the fraction is truncated, so 0.25 s with 100
    // ms gives 2.
    auto attempts = static_cast<int64_t>(budgetSeconds / (pauseMs / 1000.0));
    CInstallName file = OpenInstallName(name);
    // A read-only file goes too; a link is removed itself, its target never
    // changes.
    platform::CEntryStatus status;
    // Only a regular read-only file has its mode changed: read-only off, plus whether any execute
    // bit (0111) was set.
    if (file.root.Status(file.name, status) == 0 && status.eKind == platform::EEntryKind::eFile && status.bReadOnly)
        file.root.SetMode(file.name, false, (status.uMode & 0111) != 0);
    bool deleted = false;
    int lastError = 0;
    for (int64_t i = 0; i < attempts; ++i) {
        lastError = file.root.RemoveFile(file.name);
        if (lastError == 0) {
            deleted = true;
            break;
        }
        // The pause also follows the last failed attempt, so a run that fails throughout lasts
        // about attempts times pauseMs.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (!deleted) {
        // The last attempt's errno is translated and stored as the Win32 error before the throw.
        common::SetLastWin32Error(platform::Win32ErrorFromErrno(lastError));
        throw common::CErrorCodeException("ERROR: delete of " + name + " failed", common::eErrorKindWin32, 0);
    }
    // A zero return is confirmed by looking the name up again.
    if (IsExistingFile(name)) throw common::CRuntimeError("ERROR: deleted " + name + " but the file is still there");
}

void WriteWholeFile(const std::string& name, const void* data, size_t size) {
    platform::CReplaceFile file;
    if (file.Open(name) != 0) throw common::CRuntimeError("Cannot open output file '%s'", name.c_str());
    // An empty payload skips Write but still commits, so size 0 leaves an empty file at the name.
    if ((size != 0 && file.Write(data, size) != 0) || file.Commit() != 0)
        throw common::CRuntimeError("Failed to write output file '%s'", name.c_str());
}

CInstallName OpenInstallName(const std::string& name) {
    CInstallName file;
    // The directory is opened before the name is checked, so an unreachable directory is reported
    // even for a refused name.
    if (int error = file.root.Open(""); error != 0)
        throw common::CRuntimeError("unable to open the current directory (errno = " + std::to_string(error) + ")");
    std::string why = common::NormaliseRelativeName(name, file.name);
    if (!why.empty()) throw common::CRuntimeError("refusing the file name '" + common::PrintableName(name) + "' (" + why + ")");
    return file;
}

void DeleteDirectoryTree(const std::string& directory) {
    CInstallName tree = OpenInstallName(directory);
    if (tree.root.RemoveTree(tree.name) != 0) throw common::CRuntimeError("Failed to remove directory", common::cStaticText);
}

namespace {
// What the name is in the current directory, never following a link; a
// refused name or an unreachable one counts as missing.
platform::CEntryStatus StatusOf(const std::string& name) {
    platform::CEntryStatus status;
    platform::CInstallDirectory root;
    std::string normalised;
    if (root.Open("") != 0 || !common::NormaliseRelativeName(name, normalised).empty() ||
        root.Status(normalised, status) != 0)
        return platform::CEntryStatus();
    return status;
}
}  // namespace

uint64_t QueryFileSize(const std::string& name) {
    platform::CEntryStatus status = StatusOf(name);
    // A directory is the one kind that throws; any other status gives back its uSize.
    if (status.eKind == platform::EEntryKind::eDirectory)
        throw common::CRuntimeError(name + " expected to be file but is a directory");
    return status.uSize;
}

bool IsExistingFile(const std::string& name) { return StatusOf(name).eKind == platform::EEntryKind::eFile; }

bool IsExistingDirectory(const std::string& name) { return StatusOf(name).eKind == platform::EEntryKind::eDirectory; }

}  // namespace updater
