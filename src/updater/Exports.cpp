// The three functions the library exports. Each export catches everything:
// no exception leaves the library.
#include "korvo/KorvoAPIUpdater.h"

#include <exception>

#include "core/CStringTable.h"
#include "platform/ModulePath.h"
#include "platform/ReplaceFile.h"
#include "platform/StringResource.h"

#include "updater/CNetworkSession.h"
#include "updater/InterfaceObjects.h"
#include "updater/self/UpdateDriver.h"

namespace {

// Messages come from the host program's string table where it has one.
void UseHostTexts() noexcept {
    common::CStringTable::GetInstance().SetResourceReader(platform::ReadStringResource);
}

// What an earlier self-update had to move aside because it was in use (on
// Windows the running library itself) goes once nothing uses it any more.
void RemoveWhatWasReplaced() noexcept {
    try {
        platform::RemoveReplacedFiles("");
        const std::string moduleDirectory = platform::ModuleDirectory();
        if (moduleDirectory != platform::CurrentDirectory()) platform::RemoveReplacedFiles(moduleDirectory);
    } catch (...) {
    }
}

template <typename Body>
bool RunExport(const char* name, Body body) noexcept {
    UseHostTexts();
    RemoveWhatWasReplaced();
    try {
        return body();
    } catch (const std::exception& e) {
        updater::PrintErrorLine(name, e.what());
    } catch (...) {
        updater::PrintErrorLine(name, "unknown exception");
    }
    return false;
}

}  // namespace

extern "C" KORVO_API bool CheckForUpdate(void) {
    return RunExport("CheckForUpdate", [] {
        updater::CNetworkSession network;
        return updater::PackageNeedsUpdate(updater::GetPackageVersions());
    });
}

extern "C" KORVO_API bool RunUpdate(void) {
    return RunExport("RunUpdate", [] {
        updater::CNetworkSession network;
        updater::UpdatePackage(updater::GetPackageVersions());
        updater::EndDownloadProgressLine();
        return true;
    });
}

extern "C" KORVO_API void* CreateInterface(const char* interfaceVersion) {
    UseHostTexts();
    try {
        return updater::FindInterface(interfaceVersion);
    } catch (...) {
        return nullptr;
    }
}
