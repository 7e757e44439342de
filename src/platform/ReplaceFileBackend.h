// The system calls behind CReplaceFile, as each backend provides them. Used
// by ReplaceFile.cpp only, which adds what every system shares: the
// temporary names and their retries, the writing loop, the order of finish,
// flush and rename, and the clean-up of the temporary file. Functions
// returning int give 0 or a C library error number.
#pragma once

#include <cstddef>
#include <string>

#include "platform/NativeHandle.h"

namespace platform::detail {

// The characters that end the directory part of a path.
const char* PathSeparators() noexcept;

// Opens the directory that holds target (a path as given to
// CReplaceFile::Open) and gives target's last component.
int OpenTargetDirectory(const std::string& target, CNativeHandle& dir, std::string& leaf);

// Whether a last component cannot name a file here, beyond "", "." and
// "..": on Windows one that names a stream of a file (':').
bool IsRefusedLeaf(const std::string& leaf) noexcept;

// Creates the file name in dir for writing, only where nothing is at the
// name yet (EEXIST otherwise), never through a link.
int CreateTemporaryFile(NativeHandle dir, const std::string& name, CNativeHandle& file);

// Writes some of the bytes (at least one on success); written says how many.
int WriteSome(NativeHandle file, const char* p, size_t size, size_t& written);

// What the complete temporary file takes from the target before it is
// closed (POSIX: the target's permission bits, and the write-back started
// when durable; Windows: nothing, the read-only attribute comes at the
// rename).
int PrepareTemporaryFile(NativeHandle dir, const std::string& leaf, NativeHandle file, bool bDurable);

// Waits until the data of the closed temporary file is on the device.
int FlushTemporaryFile(NativeHandle dir, const std::string& tempLeaf);

// Renames the temporary file over the target leaf in dir (on Windows with
// the target's read-only attribute, a target in use moved aside first).
int RenameOverTarget(NativeHandle dir, const std::string& tempLeaf, const std::string& leaf);

// Deletes the temporary file; a failure leaves it to RemoveStaleTemporaries.
void DeleteTemporaryFile(NativeHandle dir, const std::string& tempLeaf) noexcept;

}  // namespace platform::detail
