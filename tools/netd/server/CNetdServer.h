// The event-driven server core of korvo-netd: every role's listening socket
// and every connection are served by one event loop on the calling thread,
// through the platform's readiness poller. Nothing polls: the loop sleeps
// until a socket is ready, a deadline passes or Stop is called.
//
// Each connection is a state machine around its role's session (NewSession):
// bytes are handed to the session as they arrive, the session takes whole
// requests and queues replies (CReplyQueue), and the loop sends them as the
// peer reads. While a connection's queued reply is above a bound the loop
// reads no further requests from it, so a peer that does not read costs at
// most one file piece and a few small replies; the requests held back are
// taken as soon as the reply before them is out. A connection sends at most
// about 256 KiB per turn and then waits for the others that are ready, so
// that many connections with long pipelined replies are served in turn.
//
// Deadlines and caps (CNetdServerSettings):
// - a request must arrive whole within uRequestDeadlineMs of its first byte,
//   else "rejected: request deadline";
// - a connection that waits for a next request, or whose peer reads nothing
//   of a pending reply, for uIdleTimeoutMs is closed ("rejected: idle
//   timeout");
// - at most uMaxConnectionsPerAddress connections per client address and
//   uMaxConnections in all (0: derived from the open-descriptor limit). A new
//   connection beyond a cap is never refused: the connection that made the
//   least recent progress (accept, a whole request, reply bytes sent) is
//   closed instead ("rejected: evicted"), so a real client always gets in.
//
// Draining (Drain, for a stop the operator asked for): the listening sockets
// close at once, so new connections are refused; connections open go on
// being served, and each is closed once its replies are out and it has sent
// no new request for a second; at the deadline those still open are cut.
// Run then returns, after one log line "netd stopped: N connections
// finished, M cut at the drain deadline" (with the cut ones' roles and
// peers).
//
// Not thread-safe except Stop and Drain, which may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "server/CNetdMetrics.h"
#include "server/CRequestLog.h"
#include "server/IRole.h"

namespace netd {

struct CNetdServerSettings {
    uint32_t uRequestDeadlineMs = 10000;
    uint32_t uIdleTimeoutMs = 30000;
    uint32_t uMaxConnections = 0;
    uint32_t uMaxConnectionsPerAddress = 1024;
};

class CNetdServer {
public:
    // Counts into metrics (which must outlive the server). Throws
    // common::CRuntimeError when the poller cannot be made.
    CNetdServer(CRequestLog& log, const CNetdServerSettings& settings, CNetdMetrics& metrics);
    ~CNetdServer();
    CNetdServer(const CNetdServer&) = delete;
    CNetdServer& operator=(const CNetdServer&) = delete;

    // Takes the address for the role at where (port 0: a free one) and
    // returns the bound endpoint; nothing is accepted there before
    // StartListening, so a start that fails later has served nothing. The
    // role must outlive the server. Throws common::CNetworkException "failed
    // to listen on <endpoint>" (with the socket error).
    common::CIPAddrPort Listen(IRole& role, const common::CIPAddrPort& where);
    // Listens on every address taken; connections queue until Run. Throws as
    // Listen.
    void StartListening();

    // Serves until Stop, a finished drain, or for this many seconds when
    // above 0.
    void Run(double seconds);
    void Stop() noexcept;
    // Starts draining (see above), giving open connections uDeadlineMs.
    // A second call changes nothing.
    void Drain(uint32_t uDeadlineMs) noexcept;

    // The global connection cap in force.
    uint32_t MaxConnections() const noexcept;

private:
    class CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace netd
