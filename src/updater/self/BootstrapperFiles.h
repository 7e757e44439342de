// File helpers of the self-update. Names are relative to the current
// directory (the installation directory) and go through
// common::NormaliseRelativeName and platform::CInstallDirectory: no symbolic
// link is followed, a link at a name that is deleted is removed itself, and a
// link at a name that is queried counts as no file. Failures are exceptions
// of the core hierarchy with the messages given at each function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/InstallDirectory.h"

namespace updater {

// The current directory and a name in it, normalised.
struct CInstallName {
    platform::CInstallDirectory root;
    std::string name;
};
// Throws "unable to open the current directory (errno = N)" or
// "refusing the file name '<name>' (<why>)".
CInstallName OpenInstallName(const std::string& name);

// Deletes the file, retrying every pauseMs for budgetSeconds in all (10 s and
// 100 ms give 100 attempts). Throws CErrorCodeException
// "ERROR: delete of <name> failed" with the last attempt's Windows error, or
// CRuntimeError "ERROR: deleted <name> but the file is still there".
void DeleteFileWithRetry(const std::string& name, double budgetSeconds, uint32_t pauseMs);

// Sets or clears the read-only and hidden attributes, writing them back only
// when they change. Throws CErrorCodeException "Failed to get file attributes"
// or "Failed to set file attributes".
void SetFileAttributeFlags(const std::string& name, bool readOnly, bool hidden);

// Creates or replaces the file with the data. The bytes go to a temporary file
// beside the target, which is renamed over it once complete, so an
// interruption never leaves a half-written file in place of a good one.
// Throws "Cannot open output file '<name>'" or "Failed to write output file '<name>'".
void WriteWholeFile(const std::string& name, const void* data, size_t size);

// Deletes everything below the directory and the directory itself, never
// descending through a link (a link given here is removed itself). Throws
// "Failed to remove directory".
void DeleteDirectoryTree(const std::string& directory);

// 0 when the file cannot be examined or is a link; throws "<name> expected to
// be file but is a directory" for a directory.
uint64_t QueryFileSize(const std::string& name);
bool IsExistingFile(const std::string& name);
bool IsExistingDirectory(const std::string& name);

}  // namespace updater
