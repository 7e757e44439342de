// korvo update, korvo verify and korvo download: application updates and
// single-file downloads through the library's interfaces, obtained with
// CreateInterface as a game obtains them.
#pragma once

#include <cstdint>
#include <string>

#include "LibraryLoader.h"

namespace korvo {

struct CAppUpdateOptions {
    uint32_t uAppId = 0;
    std::string directory;
    std::string betaPassword;
    bool bBeta = false;
    bool bVerify = false;  // check every existing file (korvo verify)
    bool bJson = false;
    uint64_t u64LimitRate = 0;  // bytes per second, 0: as configured
    bool bReportRepairs = false;
};

// Settings the library reads when the update starts; call before it does.
void ApplyUpdateEnvironment(const CAppUpdateOptions& options);

// Runs one application update to its end. 0 on success, 2 on failure.
int RunAppUpdate(CLibraryLoader& loader, const CAppUpdateOptions& options);

// Downloads one depot file. 0 on success, 2 on failure.
int RunFileDownload(CLibraryLoader& loader, uint32_t uAppId, const std::string& depotPath,
                    const std::string& localFile, bool bJson);

}  // namespace korvo
