// Which roles of the network description this process serves, where each
// of them listens and the endpoint the network hands out for every one.
//
// Every process of a network reads the same netd.cfg and makes every role;
// the selection (serve --roles LIST or --host NAME; neither: every role)
// says which of them it serves. netd.cfg may place the roles on machines:
//   Host.<name> Roles=LIST ListenAddress=IP AnnouncedAddress=IP
// LIST is comma-separated group names ("directory", "config",
// "public-content", "csds", "cs") or server names ("cs-2",
// "public-content-1"). Once any Host namespace exists every server is on
// exactly one host. A host's ListenAddress and AnnouncedAddress are the
// defaults of its servers (their own settings win).
//
// A server's announced endpoint: its AnnouncedAddress, else its host's
// AnnouncedAddress, else its listening address; the port, when not given
// there, is the listening port (for a server of this process, the bound one).
// A role made only for a --fault is served only where its group is.
//
// PlaceRoles checks everything before anything listens and throws
// common::CRuntimeError with one line naming the setting or option for an
// unknown role or host name, a server on two hosts or on none, a wildcard
// listening address with nothing to announce, a server of another process
// whose port is chosen at start, and two servers of one machine on one port.
#pragma once

#include <string>
#include <vector>

#include "net/CIPAddrPort.h"
#include "server/CNetdContext.h"
#include "server/IRole.h"

namespace netd {

struct CMadeRole {
    std::string group;  // name of the factory that made it
    IRole* pRole = nullptr;
};

struct CRoleSelection {
    std::string roles;  // --roles, comma-separated; empty: not given
    std::string host;   // --host; empty: not given
};

struct CPlacedRole {
    IRole* pRole = nullptr;
    bool bServedHere = false;
    common::CIPAddrPort listen;     // where this process listens (served here)
    common::CIPAddrPort announced;  // port 0: the bound port (served here only)
    std::string listenSettings;     // the settings that gave listen, for messages
};

// The roles in start order: non-listening ones (always "served"), described
// listening ones, and the fault-only ones this process serves.
std::vector<CPlacedRole> PlaceRoles(const CNetdContext& context, const std::vector<CMadeRole>& made,
                                    const CRoleSelection& selection);

}  // namespace netd
