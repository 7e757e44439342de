// Manifest files of the self-update package: "<package>_<version>.mst" in the
// current directory, one file name per line, exactly the names of the
// package's table of contents in order. They tell which files a later
// version no longer contains.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace updater {

std::string ManifestFileName(const std::string& packageName, uint32_t version);

// Writes the manifest of a version. Throws "unable to open <name> for writing".
void WriteManifestFile(const std::string& packageName, uint32_t version, const std::vector<std::string>& fileNames);

// Adds every line of the manifest to names. Throws "unable to open <name> for
// reading", "error reading <name> (unable to add to set)" for a repeated
// name, or "error reading <name> (errno = N)".
void ReadManifestFile(const std::string& manifestName, std::set<std::string>& names);

// Deletes the files that the installed version's manifest lists and the new
// one does not, then the old manifest and the directory "old". Only a missing
// new manifest is an error ("Manifest file <name>does not exist"); failed
// deletions are ignored.
void DeleteObsoleteFiles(const std::string& packageName, uint32_t installedVersion, uint32_t newVersion);

}  // namespace updater
