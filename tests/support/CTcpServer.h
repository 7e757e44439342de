// A small TCP server on 127.0.0.1 for tests: one thread per connection, each served by
// its own handler object (a scripted directory, config or content server).
// korvo-netd has its own event loop; this one lets a test script a peer in-process.
//
// The server owns the listening socket, one thread and one handler per
// connection, and every accepted socket. A handler talks through the
// connection's CWSABUFWrapper and its status control; the accepted socket
// is non-blocking, so the handler uses the polled operations (the helpers
// of CTcpServerConnection do). The control aborts the connection's
// operations when the server stops and when the peer stays silent longer
// than the idle timeout; the handler then sees
// CSocketCommandAbortedByCallerException.
//
// Limits: the largest message a connection accepts (its wrapper's buffer,
// which bounds length prefixes, and ReceiveExactly), an idle timeout, and a
// maximum number of simultaneous connections (extra connections are
// accepted and closed at once).
//
// Test hooks: an artificial delay before each accept, and named faults
// applied to the next accepted connections instead of the handler.
//
// Thread-safety: Start/Stop from the owning thread; the setters and
// GetStats from any thread. Stop (and the destructor) stops accepting,
// aborts and closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/CIPAddrPort.h"
#include "net/CSocket.h"

namespace common {

class CCommandStatusControl;
class CWSABUFWrapper;

struct CTcpServerLimits {
    uint32_t uMaxMessageSize = 1u << 20;  // bytes; also the wrapper's buffer size
    uint32_t uIdleTimeoutMs = 30000;      // 0: none
    uint32_t uMaxConnections = 64;
    int nListenBacklog = 64;
};

// What the server does with an accepted connection instead of serving it.
enum class ETcpServerFault {
    eNone,
    eCloseAfterAccept,  // graceful close right after accept
    eResetAfterAccept,  // close with a reset right after accept
    eStallAfterAccept,  // keep the connection open, never read or write
};

// One accepted connection as a handler sees it.
class CTcpServerConnection {
public:
    virtual ~CTcpServerConnection() = default;

    virtual const CSocket& Socket() const noexcept = 0;
    virtual const CIPAddrPort& Peer() const noexcept = 0;
    // Buffer of uMaxMessageSize bytes, reused across the connection's messages.
    virtual CWSABUFWrapper& Wrapper() noexcept = 0;
    // Aborts on server stop and on idle timeout.
    virtual CCommandStatusControl* StatusControl() noexcept = 0;
    virtual uint32_t MaxMessageSize() const noexcept = 0;
    virtual bool IsStopping() const noexcept = 0;

    // Sends what was appended to Wrapper().
    void Send();
    // Receives exactly n bytes into Wrapper(), ready to extract. n above
    // MaxMessageSize gives CRuntimeError "ProtocolError - Message too large".
    void ReceiveExactly(uint32_t n);
    // Receives one length-prefixed message into Wrapper(); returns its length.
    uint32_t ReceiveLengthPrefixedMsg();
    // Graceful close of the sending direction, draining the peer.
    void Shutdown();
};

// Serves one connection; called on the connection's own thread. Whatever it
// throws is counted and recorded; the connection is closed afterwards.
class ITcpConnectionHandler {
public:
    virtual ~ITcpConnectionHandler() = default;
    virtual void HandleConnection(CTcpServerConnection& connection) = 0;
};

// Makes the handler of one new connection (called on the accept thread).
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<ITcpConnectionHandler>()>;

// A factory whose handlers run the given function.
TcpConnectionHandlerFactory MakeTcpHandlerFactory(std::function<void(CTcpServerConnection&)> serve);

class CTcpServer {
public:
    struct CStats {
        uint64_t uAccepted = 0;         // connections accepted
        uint64_t uRejected = 0;         // closed at once because of the connection limit
        uint64_t uFaulted = 0;          // given a fault instead of the handler
        uint64_t uHandlerFailures = 0;  // handlers that ended with an exception
        uint64_t uActive = 0;           // connections open now
    };

    CTcpServer(TcpConnectionHandlerFactory factory, CTcpServerLimits limits = {});
    ~CTcpServer();
    CTcpServer(const CTcpServer&) = delete;
    CTcpServer& operator=(const CTcpServer&) = delete;

    // Listens on 127.0.0.1 (port 0: the system chooses) and starts
    // accepting. CNetworkException "CTcpServer: failed to listen on <endpoint>".
    void Start(uint16_t u16Port = 0);
    // Stops accepting, aborts and closes every connection, joins the threads.
    void Stop() noexcept;

    // 127.0.0.1 and the bound port (valid after Start).
    CIPAddrPort GetEndpoint() const noexcept;
    uint16_t GetPort() const noexcept;

    // Sleep before each accept, so that connections wait in the backlog.
    void SetAcceptDelayMs(uint32_t ms) noexcept;
    // Applies the fault to the next count accepted connections.
    void SetFault(ETcpServerFault fault, uint32_t count = UINT32_MAX) noexcept;

    CStats GetStats() const;
    // Text of the most recent handler failure ("" when none).
    std::string GetLastHandlerError() const;
    // Waits until no connection is open; false on timeout.
    bool WaitUntilIdle(uint32_t timeoutMs) const;

private:
    class CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace common
