// Installation of a downloaded self-update package into the current directory.
#pragma once

#include <cstdint>
#include <string>

namespace updater {

// "<package>_<version>.pkg"
std::string PackageFileName(const std::string& packageName, uint32_t version);

// Extracts the package of the current version, writes its manifest, removes
// the files the installed version had and this one lacks, deletes the package
// file, records the checksums of its executables and libraries, and records
// the current version in the client registry. Files of the installed version
// that stand where the new one needs a directory, and directories of the
// installed version where it has a file, are removed first (a directory that
// also holds other files stops the installation). A failure files the silent
// report "Bootstrap failed", deletes the package file and is thrown on; the
// recorded version then stays.
void InstallPackage(const std::string& packageName, uint32_t installedVersion, uint32_t currentVersion);

}  // namespace updater
