#include "updater/LocalInstallUpdate.h"

#include "core/CRuntimeError.h"

namespace updater {

void UpdateLocalInstall(const std::vector<CDepotDescriptor>&, const std::string&, uint32_t, const std::string&,
                        const std::string&, bool, bool, UpdateProgressCallback, void*) {
    // Depot installation over content-server sessions is not part of this
    // build yet; fail the update with a clear reason.
    throw common::CRuntimeError("Application depot installation is not available in this build", common::cStaticText);
}

}  // namespace updater
