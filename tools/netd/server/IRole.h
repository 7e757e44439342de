// A server role of korvo-netd: one listening endpoint that speaks one
// protocol (directory server, config server, ...).
//
// `serve` creates the roles (roles/RoleFactories.h gives them in start
// order), starts each on 127.0.0.1 (its configured port, or a free one for
// port 0), calls Started with the bound endpoint (where a role announces
// itself to the directory server with CNetdContext::Announce and adds
// settings to the client configuration), then writes the ports file and the
// client "Korvo.cfg" and serves until the process is stopped. Every
// connection is served by one event loop (CNetdServer) through the session
// the role makes for it (ISession.h). A role outlives the server that serves
// it; NewSession is called on the loop's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/CIPAddrPort.h"
#include "server/ISession.h"

namespace netd {

class IRole {
public:
    virtual ~IRole() = default;
    // Name in the request log and the ports file ("directory", "config", ...).
    virtual std::string Name() const = 0;
    // Port to listen on; 0 lets the system choose.
    virtual uint16_t Port() const = 0;
    // Called once the role listens, before any connection is served.
    virtual void Started(const common::CIPAddrPort& endpoint) {}
    // The session of a new connection (roles that listen).
    virtual std::unique_ptr<ISession> NewSession() { return nullptr; }
    // False for a role that only contributes settings (Started is called
    // with the empty marker and nothing listens).
    virtual bool Listens() const { return true; }
    // Artificial pause before each accept (tests of slow servers); 0: none.
    // Such a role listens with a backlog of one.
    virtual uint32_t AcceptDelayMs() const { return 0; }
};

using RoleList = std::vector<std::unique_ptr<IRole>>;

}  // namespace netd
