// A server role of korvo-netd: one listening endpoint that speaks one
// protocol (directory server, config server, ...).
//
// `serve` makes every role of the network description (roles/RoleFactories.h
// gives them in start order) in every process, whichever of them the process
// serves. It listens for those it serves, each at its Address (127.0.0.1
// unless netd.cfg says otherwise), before any role is told anything; then,
// in start order, it calls Announce on every role with the endpoint the
// network hands out for it (where a role lists itself with the directory
// server, CNetdContext::Announce, or in the lists of the content-server
// directory), and Started on those it serves with the bound endpoint; then
// it writes the ports file and the client "Korvo.cfg" and serves until the
// process is stopped. Every connection is served by one event loop
// (CNetdServer) through the session the role makes for it (ISession.h). A
// role outlives the server that serves it; NewSession is called on the
// loop's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/CIPAddrPort.h"
#include "server/ISession.h"
#include "server/RoleAddress.h"

namespace netd {

class IRole {
public:
    virtual ~IRole() = default;
    // Name in the request log and the ports file ("directory", "config", ...).
    virtual std::string Name() const = 0;
    // Where to listen (port 0 lets the system choose) and what to announce,
    // with the netd.cfg settings that say so.
    virtual CRoleAddress Address() const = 0;
    // The endpoint the network hands out for the role, whether this process
    // serves it or another one does; called once, in start order.
    virtual void Announce(const common::CIPAddrPort& announced) {}
    // Called once the role listens in this process (after Announce), before
    // any connection is served.
    virtual void Started(const common::CIPAddrPort& endpoint) {}
    // False for a role made only for a --fault: it is part of no network
    // description, so only the process given the fault serves and announces it.
    virtual bool Described() const { return true; }
    // The session of a new connection (roles that listen).
    virtual std::unique_ptr<ISession> NewSession() { return nullptr; }
    // False for a role that only contributes settings: every process calls
    // its Started with the empty marker; nothing listens and nothing is
    // announced.
    virtual bool Listens() const { return true; }
    // The operator asked for netd.cfg to be read again (SIGHUP): a role that
    // keeps what it read refreshes it now. Called from another thread than
    // the event loop's, for roles this process serves.
    virtual void Reload() {}
    // Artificial pause before each accept (tests of slow servers); 0: none.
    // Such a role listens with a backlog of one.
    virtual uint32_t AcceptDelayMs() const { return 0; }
};

using RoleList = std::vector<std::unique_ptr<IRole>>;

}  // namespace netd
