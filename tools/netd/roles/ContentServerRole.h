// The content server role: serves the depot versions stored in the network
// root (publish/CContentStorage.h) to the sessions of the depot downloader;
// each server adds itself to the list the content-server directory reads
// (CContentServerList).
//
// netd.cfg:
//   ContentServer.<id> Port=0 CellId=1 Fault=<name> ListenAddress=IP[:PORT]
//                      AnnouncedAddress=IP[:PORT]
//       one content server per namespace (<id>: its decimal server id, as
//       the content-server directory lists it); without any, one server,
//       id 1, in the root value "CellId" on port "ContentServerPort"
//       (default 0: a free one; ContentServerListenAddress and
//       ContentServerAnnouncedAddress as below). Fault: one of the "cs-"
//       faults of server/FaultTable.h for this server alone, without the
//       prefix (added to those of the command line). ListenAddress: where it
//       listens (default 127.0.0.1). AnnouncedAddress: the endpoint the
//       content-server directory lists for this server instead of its own,
//       such as a relay in front of it (server/RoleAddress.h).
//   ContentServerCompressionLevel=1     zlib level of file blocks compressed
//                                       while serving (0..9): those of files
//                                       without a sound block file
//
// Every "cs-" fault of the command line applies to every content server.
#pragma once

#include <cstdint>

#include "server/CNetdContext.h"
#include "server/IRole.h"

namespace netd {

// The version the content servers speak (their handshake).
inline constexpr uint32_t cuContentServerProtocolVersion = 7;

// The content servers in start order. Throws for a bad value or an unknown
// fault in netd.cfg or on the command line.
RoleList MakeContentServerRoles(CNetdContext& context);

}  // namespace netd
