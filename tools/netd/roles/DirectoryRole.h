// The general directory server role: hands out the endpoints the other roles
// announced (CNetdContext::Announce), by server kind, and lists itself in
// the client configuration.
//
// netd.cfg: DirectoryServerPort=27030 (0: a free one),
// DirectoryServerListenAddress, DirectoryServerAnnouncedAddress
// (server/RoleAddress.h). Faults: the
// "directory-" ones of server/FaultTable.h; two of them add a first
// directory server that refuses connections or the version.
#pragma once

#include "server/CNetdContext.h"
#include "server/IRole.h"

namespace netd {

// The directory roles in start order. Throws for a bad port in netd.cfg.
RoleList MakeDirectoryRoles(CNetdContext& context);

}  // namespace netd
