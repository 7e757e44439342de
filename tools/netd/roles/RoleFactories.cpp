#include "roles/RoleFactories.h"

#include "roles/ConfigRole.h"
#include "roles/ContentServerDirectoryRole.h"
#include "roles/ContentServerRole.h"
#include "roles/DirectoryRole.h"
#include "roles/PublicContentServerRole.h"

namespace netd {

std::vector<RoleFactory> RoleFactoriesInStartOrder() {
    return {
        MakeDirectoryRoles,
        MakeConfigRoles,
        MakePublicContentServerRoles,
        MakeContentServerDirectoryRoles,
        MakeContentServerRoles,
    };
}

}  // namespace netd
