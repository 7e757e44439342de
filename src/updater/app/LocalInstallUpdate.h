// Brings every depot of one application, installed below one local
// directory, to the version the content description record announces.
//
// Install record: the blob registry "InstallRecord.blob" in the install
// directory (root "EngineAppID": the application that last updated the
// directory; per depot key "<depot id>": "InstalledVersion", "AppName" and,
// while an installation of the depot is not known to be complete on disk,
// "DirtyInstall" = "dirty"). A record that cannot be read, or anything at
// its name that is no regular file (a symbolic link, a FIFO), is removed
// and started afresh; a link's target is never read or written. "appdir.txt"
// in the current directory moves single depots ("<depot id>=<directory>",
// relative to the install directory).
//
// Before anything is written: the install directory must be given and, when
// it exists, be a folder; every depot's folder (its mount name from the
// content description, or its appdir.txt line) must be one relative name as
// core/RelativeName.h accepts it, so no depot is written outside the install
// directory. Then the installation's cross-process lock is taken
// (CInstallationLock): a second update of the same directory waits, with
// the status "Waiting for another update of DIR (process PID) to finish",
// and the lock is held until the update ends.
//
// Two phases: every depot is prepared (the installer's network work, the
// byte total), then every prepared depot is installed. "DirtyInstall" is
// written together with the new "InstalledVersion" just before a depot's
// files are installed, and removed once they have been synced to disk, so an
// interruption anywhere leaves the depot marked for full verification. A
// depot that could not be prepared or installed for want of a content server
// (every attempt) is left out; the others still install and the update then
// fails naming the depots left out. Before installing, the bytes to download
// are compared with the free space of each target file system; when they do
// not fit the update fails and nothing is installed or recorded. After each
// depot's installation, a console line names each folder of the old version
// that the installer kept for what it holds ("Kept folder DIR/x: it holds
// files that were not installed by this application").
//
// Runs on the update worker's thread; throws on every failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/DiskSpace.h"
#include "updater/app/IPreparedDepot.h"

namespace updater {

// One depot of the application as the update worker describes it.
struct CDepotDescriptor {
    uint32_t uDepotAppId = 0;
    std::string installDirName;        // the depot application's InstallDirName
    std::string legacyInstallDirName;  // its LegacyInstallDirName
    std::string name;                  // its Name
    // Where the depot goes below the install directory, as the content
    // description names it ("" for the install directory itself). Outside
    // input: checked before use.
    std::string mountName;
};

// Progress of the whole update: percentage 0-100, status line, context.
using UpdateProgressCallback = void (*)(double percentage, const char* status, void* context);

// What the content description record says about a depot's versions.
struct CDepotVersions {
    uint32_t uCurrentVersion = 0;
    uint32_t uBetaVersion = 0xFFFFFFFFu;
    std::string betaPassword;
};

// Everything the update takes from outside (tests replace parts).
struct CLocalInstallEnvironment {
    std::function<CDepotVersions(uint32_t uDepotId)> getVersions;
    std::function<std::string(uint32_t uDepotId)> getPublicKey;
    DepotCreatorFactory createDepot;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::optional<platform::CFileSystemSpace>(const std::string& path)> getSpace;
    std::function<bool(const std::string& path)> syncDirectory;
    std::chrono::milliseconds retryPause{30000};
    uint64_t u64RateLimitBytesPerSecond = 0;  // 0: unlimited
    // Where "appdir.txt" is read (the current directory by default).
    std::string appDirFile = "appdir.txt";
};

// The content description record, the content layer's depot installer, the
// platform and the settings of UpdateSettings.h.
CLocalInstallEnvironment DefaultLocalInstallEnvironment();

// The failure text for an empty install directory.
inline constexpr const char* cszNoInstallDirectory = "No installation folder was given";

// Fails (common::CRuntimeError) unless the install directory is named and,
// where something exists at the name, it is a folder (a link to one
// counts): "No installation folder was given", "DIR is not a folder". An
// empty name would put the record and the depots at the file system's root.
void CheckInstallDirectory(const std::string& installDirectory);

// The version a depot is brought to: the beta version when the password
// matches exactly and a beta version exists, else the current version.
uint32_t ChooseDepotVersion(const CDepotVersions& versions, const std::string& betaVersionPassword);

// "Retrying in N seconds. . .\n" for the pause.
std::string RetryLine(std::chrono::milliseconds pause);

void UpdateLocalInstall(const std::vector<CDepotDescriptor>& depots, const std::string& authTicket, uint32_t appId,
                        const std::string& betaVersionPassword, const std::string& installDirectory, bool forceCheck,
                        bool longRetry, UpdateProgressCallback progress, void* context,
                        const CLocalInstallEnvironment& environment);

// The same with DefaultLocalInstallEnvironment().
void UpdateLocalInstall(const std::vector<CDepotDescriptor>& depots, const std::string& authTicket, uint32_t appId,
                        const std::string& betaVersionPassword, const std::string& installDirectory, bool forceCheck,
                        bool longRetry, UpdateProgressCallback progress, void* context);

}  // namespace updater
