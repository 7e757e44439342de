// Names the depot installer derives from a manifest: the local name of a
// manifest path and the names of the copies an upgrade keeps of files it
// replaces. Pure string code; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Varn {

// Applications from this id on install every path lower-cased.
inline constexpr unsigned cuFirstLowerCaseAppId = 200;

// ASCII letters lower-cased, everything else as it is.
std::string LowerCaseAscii(std::string text);

// The local name of a manifest path ("\" between components) inside the
// local root: components joined with "/". Throws common::CRuntimeError for a
// path that could leave the root or name it (empty, "..", a drive, ...).
std::string LocalNameOfManifestPath(const std::string& manifestPath);

// How many of the names (one directory's entries) are copies of leaf: they
// start with "Copy" and end with leaf, ignoring letter case.
size_t CountBackupCopies(const std::vector<std::string>& names, const std::string& leaf);
// The name of the next copy of leaf when uExisting copies are there:
// "Copy of <leaf>", then "Copy (<uExisting + 1>) of <leaf>".
std::string BackupCopyName(const std::string& leaf, size_t uExisting);

}  // namespace Varn
