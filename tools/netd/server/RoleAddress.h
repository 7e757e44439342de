// Where a role listens and the endpoint the network hands out for it, as
// netd.cfg gives them, with the names of the settings that gave each part
// (every error about an address names the setting to change).
//
// Settings of one role, root form (prefix "DirectoryServer", ...):
//   <prefix>Port=N                 listening port (the role's default; 0: a
//                                  free one)
//   <prefix>ListenAddress=IP[:N]   listening address (default 127.0.0.1);
//                                  a port here is the listening port
//   <prefix>AnnouncedAddress=IP[:N] what the directories hand out (default:
//                                  the listening address and port)
// and namespace form ("ContentServer.2 Port=N ListenAddress=... AnnouncedAddress=...").
// IP is four decimal octets; no host names are looked up. A bad value
// throws common::CRuntimeError "netd.cfg: <setting> ...". Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/CNamedArgs.h"
#include "net/CIPAddrPort.h"

namespace netd {

class CNetdContext;

struct CRoleAddress {
    // Listening address (network order) and port (0: a free one).
    uint32_t u32ListenIP = 0;
    uint16_t u16ListenPort = 0;
    bool bListenIPGiven = false;  // false: the default, 127.0.0.1 or the host's
    // Announced address: cu32NoIPAddr when not given; port 0: the listening one.
    uint32_t u32AnnouncedIP = common::cu32NoIPAddr;
    uint16_t u16AnnouncedPort = 0;
    // The settings that gave the parts, for messages ("ContentServer.2 Port").
    std::string listenSetting;
    std::string portSetting;
    std::string announcedSetting;
};

// "a.b.c.d" or, when bPortAllowed, "a.b.c.d:N" (N 1..65535). Throws
// "netd.cfg: <setting> is not an IPv4 address[:port]: <text>"
// (NotAnAddressText); ReadConfigAddress answers nullopt instead.
common::CIPAddrPort ParseConfigAddress(const std::string& setting, const std::string& text, bool bPortAllowed);
std::optional<common::CIPAddrPort> ReadConfigAddress(const std::string& text, bool bPortAllowed);
std::string NotAnAddressText(const std::string& setting, const std::string& text, bool bPortAllowed);

// The root settings <prefix>Port, <prefix>ListenAddress and
// <prefix>AnnouncedAddress (the port read as the root ports always were).
CRoleAddress RootRoleAddress(const CNetdContext& context, const std::string& prefix, uint16_t u16DefaultPort);
// The settings Port, ListenAddress and AnnouncedAddress of namespace space.
CRoleAddress NamespaceRoleAddress(const common::CNamedArgs& args, const std::string& space, uint16_t u16DefaultPort);
// "a.b.c.d:port", also for the wildcard address (0.0.0.0:port).
std::string DottedText(const common::CIPAddrPort& endpoint);

// An address of a role made for a fault only: 127.0.0.1, a free port.
CRoleAddress LoopbackRoleAddress(const std::string& what);

}  // namespace netd
