// Brings every depot of one application, installed below one local
// directory, to the version the content description record announces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

// One depot of the application as the update worker describes it.
struct CDepotDescriptor {
    uint32_t uDepotAppId = 0;
    std::string installDirName;        // the depot application's InstallDirName
    std::string legacyInstallDirName;  // its LegacyInstallDirName
    std::string name;                  // its Name
    std::string targetDirectory;
};

// Progress of the whole update: percentage 0-100, status line, context.
using UpdateProgressCallback = void (*)(double percentage, const char* status, void* context);

// Throws on every failure.
void UpdateLocalInstall(const std::vector<CDepotDescriptor>& depots, const std::string& authTicket, uint32_t appId,
                        const std::string& betaVersionPassword, const std::string& installDirectory, bool forceCheck,
                        bool longRetry, UpdateProgressCallback progress, void* context);

}  // namespace updater
