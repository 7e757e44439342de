/*
 * Keeps one manifest per package version, a text file listing installed file names one per line,
 * and uses two manifests to remove files a new version no longer lists. DeleteObsoleteFiles reads
 * the installed and new manifests, deletes each old-only file that still exists, then the old
 * manifest and an "old" directory, ignoring failures in all three steps. All names are relative to
 * the current directory.
 */
#include "updater/PackageManifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "updater/BootstrapperFiles.h"

namespace updater {

namespace {
constexpr double cdDeleteBudgetSeconds = 10.0;
constexpr uint32_t cuDeletePauseMs = 100;

// Makes an existing file writable before it is replaced or deleted.
void ClearAttributesIfPresent(const std::string& name) {
    if (IsExistingFile(name)) SetFileAttributeFlags(name, false, false);
}
}  // namespace

std::string ManifestFileName(const std::string& packageName, uint32_t version) {
    // For example package "core" and version 3 give "core_3.mst".
    return packageName + "_" + std::to_string(version) + ".mst";
}

void WriteManifestFile(const std::string& packageName, uint32_t version, const std::vector<std::string>& fileNames) {
    std::string name = ManifestFileName(packageName, version);
    ClearAttributesIfPresent(name);
    FILE* f = std::fopen(name.c_str(), "w");
    if (f == nullptr) throw common::CRuntimeError("unable to open " + name + " for writing");
    for (const std::string& file : fileNames) std::fprintf(f, "%s\n", file.c_str());
    std::fclose(f);
}

void ReadManifestFile(const std::string& manifestName, std::set<std::string>& names) {
    FILE* f = std::fopen(manifestName.c_str(), "r");
    if (f == nullptr) throw common::CRuntimeError("unable to open " + manifestName + " for reading");
    struct CCloser {
        FILE* f;
        ~CCloser() { std::fclose(f); }
    } closer{f};

    char line[260];
    for (;;) {
        // errno is cleared so the message reports only this read's error.
        errno = 0;
        if (std::fgets(line, sizeof line, f) == nullptr) {
            if (std::feof(f)) return;
            throw common::CRuntimeError("error reading " + manifestName + " (errno = " + std::to_string(errno) + ")");
        }
        size_t n = std::strlen(line);
        // Only the newline is stripped; other whitespace stays part of the name.
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        // A name listed twice makes the whole read fail.
        if (!names.insert(std::string(line, n)).second)
            throw common::CRuntimeError("error reading " + manifestName + " (unable to add to set)");
        // A last line without a newline ends the loop here.
        if (std::feof(f)) return;
    }
}

void DeleteObsoleteFiles(const std::string& packageName, uint32_t installedVersion, uint32_t newVersion) {
    std::string oldManifest = ManifestFileName(packageName, installedVersion);
    std::string newManifest = ManifestFileName(packageName, newVersion);
    if (!IsExistingFile(newManifest)) throw common::CRuntimeError("Manifest file " + newManifest + "does not exist");
    // With no old manifest or an unchanged version there is nothing to compare, and nothing is
    // deleted.
    if (!IsExistingFile(oldManifest) || installedVersion == newVersion) return;

    std::set<std::string> oldNames, newNames;
    ReadManifestFile(oldManifest, oldNames);
    ReadManifestFile(newManifest, newNames);
    for (const std::string& name : oldNames) {
        // Files the new version still lists, or that are already gone, are skipped.
        if (newNames.count(name) != 0 || !IsExistingFile(name)) continue;
        try {
            SetFileAttributeFlags(name, false, false);
            DeleteFileWithRetry(name, cdDeleteBudgetSeconds, cuDeletePauseMs);
        } catch (const std::exception&) {
            // A file that cannot be removed stays; the update still succeeds.
        }
    }
    try {
        DeleteFileWithRetry(oldManifest, cdDeleteBudgetSeconds, cuDeletePauseMs);
    } catch (const std::exception&) {
    }
    if (IsExistingDirectory("old")) {
        try {
            DeleteDirectoryTree("old");
        } catch (const std::exception&) {
        }
    }
}

}  // namespace updater
