// Every role of korvo-netd, in the order serve starts them: directory, config,
// public content servers, content-server directory, content servers.
//
// serve calls each factory in turn and starts the roles it makes before it
// calls the next, so a role may rely on those of earlier factories having
// started (their Started has run: the directory lists them, the public
// content servers are in the list the content-server directory reads). The
// list is written out here rather than gathered by static registrars, which a
// static library would drop unseen.
#pragma once

#include <vector>

#include "server/CNetdContext.h"
#include "server/IRole.h"

namespace netd {

using RoleFactory = RoleList (*)(CNetdContext& context);

std::vector<RoleFactory> RoleFactoriesInStartOrder();

}  // namespace netd
