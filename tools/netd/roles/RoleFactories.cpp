/*
 * Lists every role factory with its group name in the start order serve follows, so a group's
 * roles may rely on those of earlier groups having been announced.
 */
#include "roles/RoleFactories.h"

#include "roles/ConfigRole.h"
#include "roles/ContentServerDirectoryRole.h"
#include "roles/ContentServerRole.h"
#include "roles/DirectoryRole.h"
#include "roles/PublicContentServerRole.h"

namespace netd {

std::vector<CRoleFactory> RoleFactoriesInStartOrder() {
    return {
        {"directory", MakeDirectoryRoles},
        {"config", MakeConfigRoles},
        {"public-content", MakePublicContentServerRoles},
        {"csds", MakeContentServerDirectoryRoles},
        {"cs", MakeContentServerRoles},
    };
}

}  // namespace netd
