#include "updater/self/PackageInstall.h"

#include <set>
#include <vector>

#include "blob/ClientRegistry.h"
#include "formats/CPkgFile.h"
#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "core/RelativeName.h"
#include "updater/self/Bootstrapper.h"
#include "updater/self/BootstrapperFiles.h"
#include "updater/self/PackageManifest.h"

namespace updater {

namespace {
constexpr const char* cszVersionKey = "ClientAppVersionNum";

// Runs part of the installation; a failure files the silent report and is
// thrown on.
template <typename Body>
auto Guarded(Body body) {
    try {
        return body();
    } catch (...) {
        common::ReportSilentAssertion("SilentAssertion", "Bootstrap failed", "Custom Package", "KorvoGameUpdater", 804);
        throw;
    }
}

// The executables and libraries among the package's names, in package order.
std::vector<std::string> ProgramFiles(const std::vector<std::string>& names) {
    std::vector<std::string> selected;
    for (const std::string& name : names)
        if (name.find(".dll") != std::string::npos || name.find(".exe") != std::string::npos) selected.push_back(name);
    return selected;
}
// The names the installed version has and the new one lacks, normalised:
// what may be removed where it stands in the way of the new files. Nothing
// when the old manifest is missing or cannot be read (DeleteObsoleteFiles
// reports that).
std::set<std::string> ReplaceableNames(const std::string& packageName, uint32_t installedVersion,
                                       uint32_t currentVersion, const std::vector<std::string>& newNames) {
    std::set<std::string> names;
    std::string oldManifest = ManifestFileName(packageName, installedVersion);
    if (installedVersion == currentVersion || !IsExistingFile(oldManifest)) return names;
    try {
        ReadManifestFile(oldManifest, names);
    } catch (const std::exception&) {
        return {};
    }
    for (const std::string& name : newNames) {
        std::string normalised;
        if (common::NormaliseRelativeName(name, normalised).empty()) names.erase(normalised);
    }
    return names;
}
}  // namespace

std::string PackageFileName(const std::string& packageName, uint32_t version) {
    return packageName + "_" + std::to_string(version) + ".pkg";
}

void InstallPackage(const std::string& packageName, uint32_t installedVersion, uint32_t currentVersion) {
    const std::string packageFile = PackageFileName(packageName, currentVersion);
    std::vector<std::string> names;
    try {
        names = Guarded([&] {
            common::CPkgFile package(packageFile);
            std::vector<std::string> list;
            package.GetFileNames(list);
            package.ExtractAll("", ReplaceableNames(packageName, installedVersion, currentVersion, list));
            WriteManifestFile(packageName, currentVersion, list);
            DeleteObsoleteFiles(packageName, installedVersion, currentVersion);
            return list;
        });
    } catch (...) {
        // A package that did not install is not kept: the next update
        // downloads it afresh.
        try {
            if (IsExistingFile(packageFile)) DeleteFileWithRetry(packageFile, 1.0, 100);
        } catch (...) {
        }
        throw;
    }

    try {
        DeleteFileWithRetry(packageFile, 10.0, 100);
    } catch (...) {
        // The package file may stay behind; the installation stands.
    }

    Guarded([&] {
        StoreCustomChecksums(packageName, ProgramFiles(names));
        auto registry = common::GetClientRegistry();
        registry->CreateKey(cszVersionKey);
        registry->SetStringValue(cszVersionKey, packageName, std::to_string(currentVersion));
    });
}

}  // namespace updater
