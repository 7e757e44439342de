#include "updater/app/LocalInstallUpdate.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "blob/CBlobRegistry.h"
#include "install/CLocalDepotCreator.h"
#include "session/ContentServerExceptions.h"
#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "core/RelativeName.h"
#include "core/Win32Error.h"
#include "discovery/ClientContentDescription.h"
#include "platform/FileSystem.h"
#include "platform/InstallDirectory.h"
#include "updater/app/CDownloadRateLimiter.h"
#include "updater/app/CInstallationLock.h"
#include "updater/app/UpdateSettings.h"

namespace updater {

namespace {

constexpr const char* cszInstallRecordName = "InstallRecord.blob";
constexpr uint32_t cuInstallRecordTimeoutMs = 100;
constexpr const char* cszEngineAppId = "EngineAppID";
constexpr const char* cszInstalledVersion = "InstalledVersion";
constexpr const char* cszAppName = "AppName";
constexpr const char* cszDirtyInstall = "DirtyInstall";
constexpr const char* cszDirtyValue = "dirty";
// The one application that never shares a directory with others.
constexpr uint32_t cuExclusiveAppId = 5;
constexpr uint32_t cuAttempts = 2;
constexpr uint32_t cuLongRetryAttempts = 1000;

// Bytes of the whole update, and where the percentage goes.
struct CProgressContext {
    uint64_t u64Done = 0;
    uint64_t u64Total = 1;  // never 0: the percentage divides by it
    UpdateProgressCallback callback = nullptr;
    void* pContext = nullptr;
    CDownloadRateLimiter* pLimiter = nullptr;

    void OnBytes(uint32_t uBytes, const std::string& status) {
        u64Done += uBytes;
        if (callback != nullptr) {
            double percentage = double(u64Done) / double(u64Total) * 100.0;
            // Files fetched again after a failed check are not in the total:
            // the percentage stops at 100 rather than run past it.
            if (percentage > 100.0) percentage = 100.0;
            callback(percentage, status.c_str(), pContext);
        }
        if (pLimiter != nullptr) pLimiter->Account(uBytes);
    }
};

struct CPendingDepot {
    const CDepotDescriptor* pDescriptor;
    std::string depotKey;
    std::string targetDirectory;
    uint32_t uNewVersion;
    std::unique_ptr<IPreparedDepot> pDepot;
    std::string statusLine;
    bool bDirty;
};

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// A record that cannot be read is deleted and started afresh; one that
// another process holds is left alone (deleting it under that process would
// lose what it records). The mapped file never opens through a link or
// anything else that is no regular file, so such a name counts as
// unreadable: the name itself is removed (never what a link points to). A
// directory at the name is not removed: the update fails, naming it.
std::unique_ptr<common::CBlobRegistry> OpenInstallRecord(const std::string& path) {
    std::string failure;
    try {
        auto pRecord = std::make_unique<common::CBlobRegistry>(path, false, cuInstallRecordTimeoutMs);
        pRecord->ValueExists("", cszEngineAppId);  // the file is read on first use
        return pRecord;
    } catch (const common::CInUseException&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!platform::DeleteFile(path) && common::GetLastWin32Error() != common::cuErrorFileNotFound)
        throw common::CRuntimeError("Cannot use the install record " + path + ": " + failure);
    auto pRecord = std::make_unique<common::CBlobRegistry>(path, false, cuInstallRecordTimeoutMs);
    pRecord->ValueExists("", cszEngineAppId);
    return pRecord;
}

// The folder a depot installs into: the install directory, or the folder
// below it that mountName names. mountName comes from outside (the content
// description or appdir.txt), so it must be one relative name by the rule
// every name from outside follows; anything else would let a depot write
// outside the install directory.
Varn::CDepotFolder DepotTarget(const std::string& installDirectory, const CDepotDescriptor& descriptor,
                               const std::string& mountName, const char* pszSource) {
    if (mountName.empty()) return Varn::CDepotFolder::Mounted(installDirectory, "");
    std::string normalised;
    const std::string why = common::NormaliseRelativeName(mountName, normalised);
    if (!why.empty())
        throw common::CRuntimeError("Depot " + std::to_string(descriptor.uDepotAppId) + " ('" +
                                    common::PrintableName(descriptor.name) + "') cannot be installed: its folder '" +
                                    common::PrintableName(mountName) + "' (" + pszSource +
                                    ") is not a folder inside " + installDirectory + ": " + why);
    return Varn::CDepotFolder::Mounted(installDirectory, normalised);
}

// The leading decimal digits of a text (0 when there are none).
uint32_t ParseDecimal(const std::string& text) {
    uint32_t value = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + uint32_t(text[i] - '0');
    return value;
}

// "<depot id>=<directory>" lines; the id is read as its leading digits.
std::map<uint32_t, std::string> ReadAppDirFile(const std::string& path) {
    std::map<uint32_t, std::string> directories;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        directories[ParseDecimal(line.substr(0, equals))] = line.substr(equals + 1);
    }
    return directories;
}

// Runs attempt() up to uAttempts times while it fails for want of a content
// server, pausing between tries; false when every try failed that way.
// why: the last failure's text.
template <typename Attempt>
bool WithRetries(uint32_t uAttempts, const CLocalInstallEnvironment& environment, Attempt attempt, std::string& why) {
    for (uint32_t uTry = 1;; ++uTry) {
        try {
            attempt();
            return true;
        } catch (const Varn::CNoContentServerAvailableException& e) {
            why = e.what();
            if (uTry >= uAttempts) return false;
            Print(RetryLine(environment.retryPause));
            environment.sleep(environment.retryPause);
        }
    }
}

// Each skipped depot with the text of its last failure, whose detail (what
// follows the exception's standard text, such as why a server was dropped)
// is kept.
std::string SkippedDepotsMessage(const std::vector<std::pair<const CDepotDescriptor*, std::string>>& skipped) {
    const std::string standard = Varn::CNoContentServerAvailableException().what();
    std::string message;
    for (const auto& [pDepot, why] : skipped) {
        if (!message.empty()) message += "; ";
        message += "Depot " + std::to_string(pDepot->uDepotAppId) + " ('" + pDepot->name +
                   "') was not updated: no content server was available" +
                   (why.compare(0, standard.size(), standard) == 0 ? why.substr(standard.size()) : "");
    }
    return message;
}

// Fails when the bytes to download on a file system exceed its free space.
void CheckFreeSpace(const std::vector<CPendingDepot>& pending, const CLocalInstallEnvironment& environment) {
    struct CNeed {
        uint64_t u64Bytes = 0;
        uint64_t u64Free = 0;
        std::string directory;
    };
    std::map<uint64_t, CNeed> needs;
    for (const CPendingDepot& entry : pending) {
        std::optional<platform::CFileSystemSpace> space = environment.getSpace(entry.targetDirectory);
        if (!space) continue;  // unknown: the installation itself will tell
        CNeed& need = needs[space->u64FileSystemId];
        if (need.directory.empty()) need.directory = entry.targetDirectory;
        need.u64Bytes += entry.pDepot->GetBytesToDownload();
        need.u64Free = space->u64FreeBytes;
    }
    for (const auto& [id, need] : needs)
        if (need.u64Bytes > need.u64Free)
            throw common::CRuntimeError("Not enough free disk space in " + need.directory + ": the update needs " +
                                        std::to_string(need.u64Bytes) + " bytes, " + std::to_string(need.u64Free) +
                                        " bytes are free");
}

}  // namespace

void CheckInstallDirectory(const std::string& installDirectory) {
    if (installDirectory.empty()) throw common::CRuntimeError(cszNoInstallDirectory, common::cStaticText);
    if (platform::FileExists(installDirectory) && !platform::IsDirectory(installDirectory))
        throw common::CRuntimeError(installDirectory + " is not a folder");
}

uint32_t ChooseDepotVersion(const CDepotVersions& versions, const std::string& betaVersionPassword) {
    if (betaVersionPassword == versions.betaPassword && versions.uBetaVersion != 0xFFFFFFFFu)
        return versions.uBetaVersion;
    return versions.uCurrentVersion;
}

std::string RetryLine(std::chrono::milliseconds pause) {
    return "Retrying in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) +
           " seconds. . .\n";
}

CLocalInstallEnvironment DefaultLocalInstallEnvironment() {
    CLocalInstallEnvironment environment;
    environment.getVersions = [](uint32_t uDepotId) {
        Varn::CAppRecord record = Varn::GetClientContentDescriptionManager().GetAppRecord(uDepotId);
        CDepotVersions versions;
        versions.uCurrentVersion = record.GetCurrentVersionId();
        versions.uBetaVersion = record.GetBetaVersionId();
        versions.betaPassword = record.GetBetaVersionPassword();
        return versions;
    };
    environment.getPublicKey = [](uint32_t uDepotId) {
        auto& descriptions = Varn::GetClientContentDescriptionManager();
        descriptions.Refresh();
        return descriptions.GetAppPublicKeyText(uDepotId);
    };
    CUpdateSettings settings = ReadUpdateSettings();
    environment.createDepot = ContentDepotCreatorFactory(settings.transfer);
    environment.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    environment.getSpace = [](const std::string& path) { return platform::GetFileSystemSpace(path); };
    environment.syncDirectory = [](const std::string& path) { return platform::SyncFileSystem(path); };
    environment.retryPause = settings.retryPause;
    environment.u64RateLimitBytesPerSecond = settings.u64RateLimitBytesPerSecond;
    return environment;
}

void UpdateLocalInstall(const std::vector<CDepotDescriptor>& depots, const std::string& authTicket, uint32_t appId,
                        const std::string& betaVersionPassword, const std::string& installDirectory, bool forceCheck,
                        bool longRetry, UpdateProgressCallback progress, void* context) {
    UpdateLocalInstall(depots, authTicket, appId, betaVersionPassword, installDirectory, forceCheck, longRetry,
                       progress, context, DefaultLocalInstallEnvironment());
}

void UpdateLocalInstall(const std::vector<CDepotDescriptor>& depots, const std::string& authTicket, uint32_t appId,
                        const std::string& betaVersionPassword, const std::string& installDirectory, bool forceCheck,
                        bool longRetry, UpdateProgressCallback progress, void* context,
                        const CLocalInstallEnvironment& environment) {
    const uint32_t uAttempts = longRetry ? cuLongRetryAttempts : cuAttempts;

    // Everything that comes from outside is checked before anything is
    // written.
    CheckInstallDirectory(installDirectory);
    const std::map<uint32_t, std::string> appDirectories = ReadAppDirFile(environment.appDirFile);
    std::vector<Varn::CDepotFolder> targets;
    for (const CDepotDescriptor& descriptor : depots) {
        if (auto it = appDirectories.find(descriptor.uDepotAppId); it != appDirectories.end())
            targets.push_back(DepotTarget(installDirectory, descriptor, it->second, "from appdir.txt"));
        else
            targets.push_back(DepotTarget(installDirectory, descriptor, descriptor.mountName, "its mount name"));
    }

    // One update of the directory at a time, from before the record is
    // opened until the update ends.
    CInstallationLock installationLock(installDirectory, [&](uint32_t uHolderProcessId) {
        const std::string text = CInstallationLock::WaitingText(installDirectory, uHolderProcessId);
        Print(text + "\n");
        if (progress != nullptr) progress(0.0, text.c_str(), context);
    });
    if (!platform::CreateDirectories(installDirectory))
        throw common::CErrorCodeException("Cannot create the installation folder " + installDirectory,
                                          common::eErrorKindWin32, common::GetLastWin32Error(), 0);
    std::unique_ptr<common::CBlobRegistry> pRecord = OpenInstallRecord(installDirectory + "/" + cszInstallRecordName);

    CDownloadRateLimiter limiter(environment.u64RateLimitBytesPerSecond, {},
                                 [&environment](std::chrono::microseconds pause) {
                                     environment.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
                                 });
    CProgressContext progressContext;
    progressContext.callback = progress;
    progressContext.pContext = context;
    progressContext.pLimiter = &limiter;

    std::vector<CPendingDepot> pending;
    std::vector<std::pair<const CDepotDescriptor*, std::string>> skipped;
    std::string why;
    bool bClaimDirectory = false;

    // Preparation: the network work of every depot, before any file changes.
    for (size_t uDepot = 0; uDepot < depots.size(); ++uDepot) {
        const CDepotDescriptor& descriptor = depots[uDepot];
        const Varn::CDepotFolder& target = targets[uDepot];
        const std::string depotKey = std::to_string(descriptor.uDepotAppId);
        // Made from the installation directory, never through a link (a link
        // there refuses the update before anything changes).
        platform::CInstallDirectory folder;
        Varn::OpenDepotFolder(target, descriptor.uDepotAppId, folder);

        const uint32_t uNewVersion =
            ChooseDepotVersion(environment.getVersions(descriptor.uDepotAppId), betaVersionPassword);
        const std::string publicKey = environment.getPublicKey(descriptor.uDepotAppId);

        if (pRecord->ValueExists("", cszEngineAppId)) {
            const uint32_t uEngineAppId = ParseDecimal(pRecord->GetStringValue("", cszEngineAppId));
            if ((uEngineAppId == cuExclusiveAppId) != (appId == cuExclusiveAppId))
                throw common::CRuntimeError(
                    "This game conflicts with the games already installed in that directory.\nPlease pick a new "
                    "location.",
                    common::cStaticText);
        }
        bClaimDirectory = true;  // recorded once the installation starts

        uint32_t uInstalledVersion = 0;
        bool bRecordExists = false;
        bool bDirty = false;
        if (pRecord->ValueExists(depotKey, cszInstalledVersion)) {
            pRecord->GetNumberValue(depotKey, cszInstalledVersion, &uInstalledVersion);
            bRecordExists = true;
        }
        if (pRecord->ValueExists(depotKey, cszDirtyInstall)) bDirty = true;

        const std::string checkLine =
            "Checking/Installing '" + descriptor.name + "' version " + std::to_string(uNewVersion) + "\n";
        std::string statusLine = checkLine;
        if (!bRecordExists) {
            Print("No installation record found at " + installDirectory + "\n");
            uInstalledVersion = uNewVersion;
            bDirty = true;
        } else if (uInstalledVersion != uNewVersion) {
            statusLine = "Updating '" + descriptor.name + "' from version " + std::to_string(uInstalledVersion) +
                         " to version " + std::to_string(uNewVersion) + "\n";
            bDirty = true;
        }

        CDepotCreatorArgs args;
        args.folder = target;
        args.uDepotId = descriptor.uDepotAppId;
        args.uNewVersion = uNewVersion;
        args.uOldVersion = uInstalledVersion;
        args.authTicket = authTicket;
        args.publicKeyHex = publicKey;
        args.excludeListName1 = descriptor.installDirName;
        args.excludeListName2 = descriptor.legacyInstallDirName;
        args.progress = [&progressContext](uint32_t uBytes, const std::string& path) {
            progressContext.OnBytes(uBytes, path);
        };
        std::unique_ptr<IPreparedDepot> pDepot;
        if (!WithRetries(uAttempts, environment, [&] { pDepot = environment.createDepot(args); }, why)) {
            skipped.push_back({&descriptor, why});
            continue;
        }
        progressContext.u64Total += pDepot->GetBytesToDownload();
        pending.push_back({&descriptor, depotKey, target.path, uNewVersion, std::move(pDepot), statusLine, bDirty});
    }

    CheckFreeSpace(pending, environment);

    // Installation.
    if (bClaimDirectory) pRecord->SetStringValue("", cszEngineAppId, std::to_string(appId));
    for (CPendingDepot& entry : pending) {
        // The marker goes in first; the new version is recorded only once
        // the installation (the upgrade's purge included) has finished. An
        // interruption before that leaves the old version and the marker, so
        // the next run repeats the whole upgrade, purge and all, with every
        // existing file checked; one after it leaves the new version and the
        // marker, so the next run checks every file.
        if (entry.bDirty) {
            pRecord->CreateKey(entry.depotKey);
            pRecord->SetStringValue(entry.depotKey, cszDirtyInstall, cszDirtyValue);
        }

        const bool bInstalled = WithRetries(uAttempts, environment, [&] {
            Print(entry.statusLine + "\n");
            entry.pDepot->Install(entry.bDirty || forceCheck);
        }, why);
        if (!bInstalled) {
            skipped.push_back({entry.pDescriptor, why});
            continue;
        }
        for (const std::string& folder : entry.pDepot->GetKeptFolders())
            Print("Kept folder " + folder + ": it holds files that were not installed by this application\n");
        // The key exists: made with the marker, or read with the old version.
        pRecord->SetNumberValue(entry.depotKey, cszInstalledVersion, entry.uNewVersion);
        pRecord->SetStringValue(entry.depotKey, cszAppName, entry.pDescriptor->name);
        // The marker may only go once the files are on the device.
        if (!environment.syncDirectory(entry.targetDirectory))
            throw common::CErrorCodeException("Failed to write the files of depot " + entry.depotKey + " to disk",
                                              common::eErrorKindWin32, common::GetLastWin32Error(), 0);
        Print("\n");
        if (pRecord->ValueExists(entry.depotKey, cszDirtyInstall)) pRecord->DeleteValue(entry.depotKey, cszDirtyInstall);
    }
    pending.clear();
    pRecord.reset();
    if (!skipped.empty()) throw common::CRuntimeError(SkippedDepotsMessage(skipped));
}

}  // namespace updater
