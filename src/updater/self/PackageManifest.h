// Manifest files of the self-update package: "<package>_<version>.mst" in the
// current directory, one file name per line, exactly the names of the
// package's table of contents in order. They tell which files a later
// version no longer contains.
//
// Names are compared in their normal form (common::NormaliseRelativeName), so
// "a\b" and "a/b" are one file. A line that is no acceptable name (absolute,
// "..", a control character, ...) is skipped when read and so never deleted;
// such a name is never written.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace updater {

std::string ManifestFileName(const std::string& packageName, uint32_t version);

// Writes the manifest of a version, replacing the file (or a link) at its
// name. Throws "unable to open <name> for writing", or "refusing to write
// '<file>' into <name> (<why>)" for a name that is not acceptable.
void WriteManifestFile(const std::string& packageName, uint32_t version, const std::vector<std::string>& fileNames);

// Adds the normal form of every acceptable line of the manifest to names.
// Throws "unable to open <name> for reading" (with " (not a regular file)"
// or " (it is a symbolic link)" where that is why), "error reading <name>
// (unable to add to set)" for a repeated name, or "error reading <name>
// (errno = N)".
void ReadManifestFile(const std::string& manifestName, std::set<std::string>& names);

// Deletes the files that the installed version's manifest lists and the new
// one does not, then the old manifest and the directory "old". Nothing is
// followed through a link: a link at a listed name or at "old" is removed
// itself, and a name reached through a linked directory stays. Only a
// missing new manifest is an error ("Manifest file <name>does not exist");
// failed deletions are ignored, and an old manifest that cannot be read
// (a repeated name) files a silent report and removes nothing it lists.
void DeleteObsoleteFiles(const std::string& packageName, uint32_t installedVersion, uint32_t newVersion);

}  // namespace updater
