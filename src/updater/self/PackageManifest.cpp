#include "updater/self/PackageManifest.h"

#include <cerrno>
#include <cstdio>

#include "formats/PkgStdioFile.h"
#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "core/RelativeName.h"
#include "platform/FileSystem.h"
#include "platform/ReplaceFile.h"
#include "updater/self/BootstrapperFiles.h"

namespace updater {

namespace {
constexpr double cdDeleteBudgetSeconds = 10.0;
constexpr uint32_t cuDeletePauseMs = 100;
// Longer lines cannot be names of a package; they are skipped unread.
constexpr size_t cuMaxManifestLine = 1024;

// Removes a name of the old version, if it is still a file or a link there;
// a directory, or a name reached only through a link, stays.
void DeleteObsoleteFile(platform::CInstallDirectory& root, const std::string& name) {
    platform::CEntryStatus status;
    if (root.Status(name, status) != 0) return;
    if (status.eKind != platform::EEntryKind::eFile && status.eKind != platform::EEntryKind::eLink) return;
    try {
        DeleteFileWithRetry(name, cdDeleteBudgetSeconds, cuDeletePauseMs);
    } catch (const std::exception&) {
        // A file that cannot be removed stays; the update still succeeds.
    }
}
}  // namespace

std::string ManifestFileName(const std::string& packageName, uint32_t version) {
    return packageName + "_" + std::to_string(version) + ".mst";
}

void WriteManifestFile(const std::string& packageName, uint32_t version, const std::vector<std::string>& fileNames) {
    CInstallName manifest = OpenInstallName(ManifestFileName(packageName, version));
    std::string text;
    for (const std::string& file : fileNames) {
        // One name per line: a name that could break the line apart (or be
        // read back as another name) is never written.
        std::string normalised;
        if (std::string why = common::NormaliseRelativeName(file, normalised); !why.empty())
            throw common::CRuntimeError("refusing to write '" + common::PrintableName(file) + "' into " +
                                        manifest.name + " (" + why + ")");
        text += file + "\n";
    }
    // Written beside and renamed over: a link at the name is replaced.
    platform::CReplaceFile out;
    if (out.Open(manifest.root, manifest.name) != 0 || out.Write(text.data(), text.size()) != 0 || out.Commit() != 0)
        throw common::CRuntimeError("unable to open " + manifest.name + " for writing");
}

void ReadManifestFile(const std::string& manifestName, std::set<std::string>& names) {
    CInstallName manifest = OpenInstallName(manifestName);
    int error = 0;
    common::CStdioFilePtr f(manifest.root.OpenRegularFile(manifest.name, error));
    if (!f) {
        std::string reason = error == platform::ciNotARegularFile || error == ELOOP
                                 ? " (" + platform::RegularFileErrorText(error) + ")"
                                 : "";
        throw common::CRuntimeError("unable to open " + manifestName + " for reading" + reason);
    }

    std::string line;
    bool bTooLong = false;
    auto takeLine = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string normalised;
        // A line that is no acceptable name is skipped: it is never deleted.
        if (!bTooLong && common::NormaliseRelativeName(line, normalised).empty() &&
            !names.insert(normalised).second)
            throw common::CRuntimeError("error reading " + manifestName + " (unable to add to set)");
        line.clear();
        bTooLong = false;
    };
    for (;;) {
        int c = std::fgetc(f.get());
        if (c == EOF) break;
        if (c == '\n') {
            takeLine();
        } else if (line.size() < cuMaxManifestLine) {
            line += char(c);
        } else {
            bTooLong = true;
        }
    }
    if (std::ferror(f.get()))
        throw common::CRuntimeError("error reading " + manifestName + " (errno = " + std::to_string(errno) + ")");
    if (!line.empty()) takeLine();
}

void DeleteObsoleteFiles(const std::string& packageName, uint32_t installedVersion, uint32_t newVersion) {
    std::string oldManifest = ManifestFileName(packageName, installedVersion);
    std::string newManifest = ManifestFileName(packageName, newVersion);
    if (!IsExistingFile(newManifest)) throw common::CRuntimeError("Manifest file " + newManifest + "does not exist");
    if (!IsExistingFile(oldManifest) || installedVersion == newVersion) return;

    std::set<std::string> newNames;
    ReadManifestFile(newManifest, newNames);
    std::set<std::string> oldNames;
    try {
        ReadManifestFile(oldManifest, oldNames);
    } catch (const std::exception& e) {
        // A damaged old manifest cannot say what to remove; the update goes
        // on without removing anything it lists.
        std::string message = std::string("Obsolete files not removed: ") + e.what();
        common::ReportSilentAssertion("SilentAssertion", message.c_str(), "Custom Package", "BootStrapperUtil", __LINE__);
        oldNames.clear();
    }

    CInstallName root = OpenInstallName(oldManifest);
    for (const std::string& name : oldNames) {
        if (newNames.count(name) == 0) DeleteObsoleteFile(root.root, name);
    }
    try {
        DeleteFileWithRetry(oldManifest, cdDeleteBudgetSeconds, cuDeletePauseMs);
    } catch (const std::exception&) {
    }
    // "old" goes with everything below it; a link of that name goes itself.
    platform::CEntryStatus status;
    if (root.root.Status("old", status) == 0 && status.eKind != platform::EEntryKind::eMissing &&
        status.eKind != platform::EEntryKind::eFile) {
        try {
            DeleteDirectoryTree("old");
        } catch (const std::exception&) {
        }
    }
}

}  // namespace updater
