// Every role of korvo-netd, in the order serve starts them: directory, config,
// public content servers, content-server directory, content servers, each
// factory with the name of its group of roles ("directory", "config",
// "public-content", "csds", "cs": what --roles and Host.<name> Roles= take,
// besides the name of one server such as "cs-2").
//
// serve calls every factory first, then starts the roles in this order, so
// a role may rely on those of earlier factories having been announced (the
// directory lists them, the public content servers are in the list the
// content-server directory reads). Factories only make roles: none may rely
// on another having started. The list is written out here rather than
// gathered by static registrars, which a static library would drop unseen.
#pragma once

#include <vector>

#include "server/CNetdContext.h"
#include "server/IRole.h"

namespace netd {

using RoleFactory = RoleList (*)(CNetdContext& context);

struct CRoleFactory {
    const char* pszGroup;
    RoleFactory make;
};

std::vector<CRoleFactory> RoleFactoriesInStartOrder();

}  // namespace netd
