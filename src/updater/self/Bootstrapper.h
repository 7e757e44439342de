// Bootstrapper utilities of the self-update: recorded sizes and checksums of
// a custom package's executables and libraries, so that a damaged or deleted
// program file triggers a fresh installation.
//
// The record lives in the client registry under
// "BootStrapperChecksums\<package name>": one 8-byte binary value per file,
// named after the file as listed in the package:
//   bytes 0-3  low 32 bits of the file size, little-endian
//   bytes 4-7  custom checksum, little-endian
// The custom checksum is zlib's Adler-32 started at 0 (not 1) over the whole
// file, read in 32,768-byte blocks.
//
// Every result is kept in a process-wide cache per package (verified,
// missing); a cached result is returned without looking at the disk again.
// The cache has its own lock, so concurrent callers do not corrupt it.
// File names are relative to the current directory: the value names keep the
// names as the package lists them ("\" or "/" separating), and the files are
// opened by their normal form (common::NormaliseRelativeName) through
// platform::CInstallDirectory, never through a symbolic link. A recorded
// name that is no acceptable name counts as a damaged value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

// Size of the blocks in which files are read for the custom checksum.
inline constexpr uint32_t cuCustomChecksumBlockSize = 32768;
// Registry key below which each package's checksum record lives.
inline constexpr const char* cszBootStrapperChecksumsKey = "BootStrapperChecksums";

// Adler-32 (zlib) started at 0 over the file's content (any path), read in
// cuCustomChecksumBlockSize blocks. Throws common::CRuntimeError
// "Could not open file <name>" when it cannot be opened or is no regular
// file.
uint32_t ComputeCustomChecksum(const std::string& fileName);

// Records (size, checksum) of every named file, replacing the package's
// previous record, and caches (verified, not missing) for the package.
// Throws common::CRuntimeError "Could not open file <name>" and registry
// exceptions.
void StoreCustomChecksums(const std::string& packageName, const std::vector<std::string>& fileNames);

// True when every recorded file still has its recorded size and checksum
// (also when nothing is recorded). bMissing is set when a recorded file now
// has size 0 or does not exist. A recorded value that is not 8 bytes long is
// deleted and yields false. A recorded name that is a directory throws
// common::CRuntimeError "<name> expected to be file but is a directory".
bool VerifyCustomChecksums(const std::string& packageName, bool& bMissing);

// Forgets every cached verification result (tests only: the cache normally
// lives as long as the process).
void ResetCustomChecksumCache();

}  // namespace updater
