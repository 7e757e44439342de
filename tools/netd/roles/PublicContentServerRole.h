// The public content server role: serves the files of ROOT/content
// (publish/ContentFiles.h) and answers which cell it is in; each server adds
// itself to the list the content-server directory hands out
// (CPublicServerDirectory).
//
// netd.cfg:
//   PublicContentServer.<id> Port=0 CellId=1 AcceptDelayMs=0 Fault=<name>
//                            ListenAddress=IP[:PORT] AnnouncedAddress=IP[:PORT]
//       (at least one pair per line: a namespace without pairs is not kept)
//       one public content server per namespace, <id> a decimal number (the
//       content-server id in CSDS replies). Without any such namespace one
//       server is started in the root value "CellId" (default 1) on port
//       "PublicContentServerPort" (default 0: a free one), with the root
//       values PublicContentServerListenAddress and ...AnnouncedAddress
//       (server/RoleAddress.h).
//       AcceptDelayMs > 0 makes the server slow to reach: it listens with a
//       backlog of one, fills that backlog itself at start and accepts only
//       once per AcceptDelayMs, so during the first AcceptDelayMs a new
//       connect stays pending (its SYNs are dropped).
//       Fault names one misbehaviour of that server only (the "pcs-" faults
//       of server/FaultTable.h without the prefix); a server without one
//       takes the first "pcs-" fault of the command line, by name.
#pragma once

#include "server/CNetdContext.h"
#include "server/IRole.h"

namespace netd {

// The public content servers in start order. Throws for a bad value or an
// unknown fault in netd.cfg.
RoleList MakePublicContentServerRoles(CNetdContext& context);

}  // namespace netd
