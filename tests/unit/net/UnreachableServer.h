// A silent host on 127.0.0.1: a listener whose one-entry accept queue is
// kept full, so the system drops the SYNs of further connects and they stay
// pending, as they do towards a machine that answers nothing, for as long as
// the object lives.
#pragma once

#include "net/SocketOps.h"
#include "support/CTcpServer.h"

namespace korvotest {

class CUnreachableServer {
public:
    CUnreachableServer() : m_Server(common::MakeTcpHandlerFactory([](common::CTcpServerConnection&) {}), Limits()) {
        m_Server.SetAcceptDelayMs(600000);
        m_Server.Start(0);
        m_Parked = common::DoBlockingConnect(m_Server.GetEndpoint(), nullptr);
    }
    common::CIPAddrPort Endpoint() const { return m_Server.GetEndpoint(); }

private:
    static common::CTcpServerLimits Limits() {
        common::CTcpServerLimits limits;
        limits.nListenBacklog = 0;
        return limits;
    }
    common::CTcpServer m_Server;
    common::CSocket m_Parked;
};

}  // namespace korvotest
