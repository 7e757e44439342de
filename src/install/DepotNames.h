// Names the depot installer derives from a manifest: the local name of a
// manifest path, the check that a whole manifest can be installed on this
// system, and the names of the copies an upgrade keeps of files it replaces.
// Thread-safe; only CheckManifestPaths reads more than strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Varn {

class CManifestBin;

// Applications from this id on install every path lower-cased.
inline constexpr unsigned cuFirstLowerCaseAppId = 200;

// ASCII letters lower-cased, everything else as it is.
std::string LowerCaseAscii(std::string text);

// The local name of a manifest path ("\" between components) inside the
// local root: components joined with "/". Throws common::CRuntimeError for a
// path that could leave the root or name it (empty, "..", a drive, ...).
std::string LocalNameOfManifestPath(const std::string& manifestPath);

// A file system's rule for one name component: why it cannot hold the
// component, or "" (platform::LocalNameProblem on this system).
using LocalNameRule = std::function<std::string(std::string_view component)>;

// Why the installer cannot put the manifest path (the installer's form, "\"
// between components) on a file system with the rule: the relative-name rule
// of core/RelativeName.h, then the rule for every component. "" when it can.
// The files kept beside a file for a while (its download and temporary
// files) are shortened to fit wherever the file fits (platform/LocalName.h),
// so they add no rule of their own.
std::string InstallPathProblem(const std::string& manifestPath, const LocalNameRule& rule);

// At most this many refused paths are named in the message of
// CheckManifestPaths; the rest are counted.
inline constexpr size_t cuMaxListedRefusedPaths = 20;

// Checks every path the installer would create from the manifest (paths
// lower-cased when bLowerCase; excluded paths, what lies below an excluded
// directory and encrypted files are never created, so never checked) and
// throws one common::CRuntimeError naming the depot and each refused path
// with why ("Depot 150 holds names this system cannot hold: CON (the name is
// a device name on Windows); ..."), up to cuMaxListedRefusedPaths of them
// and "and N more". Paths the manifest names twice (two entries of one
// directory with one installed name, whatever each is) refuse it too, in a
// sentence of their own after that one ("The manifest of depot 150 names
// each of these twice: dup.bin"): two downloads into one name would replace
// each other. Only reads the manifest.
void CheckManifestPaths(const CManifestBin& manifest, uint32_t uDepotId, bool bLowerCase,
                        const std::vector<std::string>& excludePatterns, const LocalNameRule& rule);

// How many of the names (one directory's entries) are copies of leaf: they
// start with "Copy" and end with leaf, ignoring letter case.
size_t CountBackupCopies(const std::vector<std::string>& names, const std::string& leaf);
// The name of the next copy of leaf when uExisting copies are there:
// "Copy of <leaf>", then "Copy (<uExisting + 1>) of <leaf>".
std::string BackupCopyName(const std::string& leaf, size_t uExisting);

}  // namespace Varn
