// The config server role: the client configuration record, the signed
// instance public key and the content description record, built from
// netd.cfg (CustomPackageVersions, App.<id> namespaces) and the root's keys,
// and rebuilt when netd.cfg changes; and the root public key in the client
// configuration.
//
// netd.cfg: ConfigServerPort=27031 (0: a free one), ConfigServerListenAddress,
// ConfigServerAnnouncedAddress (server/RoleAddress.h). Faults: the "config-"
// ones of server/FaultTable.h.
#pragma once

#include "server/CNetdContext.h"
#include "server/IRole.h"

namespace netd {

// The config roles in start order. Throws when netd.cfg does not build
// records a client would take, or for a bad port.
RoleList MakeConfigRoles(CNetdContext& context);

}  // namespace netd
