// The content-server directory server role (CSDS): lists the public content
// servers (CPublicServerDirectory) for a cell, and the content servers that
// hold a depot version (CContentServerList, ContentServerRole.h). Announced
// to the directory server.
//
// netd.cfg: ContentServerDirectoryPort=27032 (0: a free one),
// ContentServerDirectoryListenAddress, ...AnnouncedAddress
// (server/RoleAddress.h). Faults: the
// "csds-" ones of server/FaultTable.h. Starts after the public content
// servers, before the content servers (which it only reads at request time).
#pragma once

#include "server/CNetdContext.h"
#include "server/IRole.h"

namespace netd {

RoleList MakeContentServerDirectoryRoles(CNetdContext& context);

}  // namespace netd
