/*
 * A loopback TCP server for tests. An accept thread polls the listener and applies any pending
 * fault to each accepted socket; otherwise it wraps the socket in a CConnection, gets a handler
 * from the factory and runs Serve on a thread of its own. Serve closes the socket, records any
 * failure and marks the connection done, and the accept loop reaps and joins finished connections
 * on each pass. Faults, the connection list, stalled sockets, stats and the last error are guarded
 * by m_Lock, while the stop flag and accept delay are atomics read without it. Stop joins the
 * accept thread before taking the lists, so no connection can be added afterwards.
 */
#include "support/CTcpServer.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CCommandStatusControl.h"
#include "core/CRuntimeError.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "platform/Socket.h"

namespace common {

namespace {

using CClock = std::chrono::steady_clock;

// How long the accept thread waits for a connection before it looks at the
// stop flag again.
constexpr int cnAcceptPollMs = 10;

// Uses the steady clock, so changes to the wall clock can neither trigger nor hide an idle abort.
int64_t NowMs() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CClock::now().time_since_epoch()).count();
}

// A status control that also reports an abort once the connection has been
// waiting for the peer longer than the idle timeout. The wait starts at the
// first BeginNetworkWait after data last moved.
class CIdleStatusControl : public CCommandStatusControl {
public:
    explicit CIdleStatusControl(uint32_t uIdleTimeoutMs) noexcept : m_uIdleTimeoutMs(uIdleTimeoutMs) {}

    // An explicit abort always wins. With a timeout of 0, or while no wait is in progress, the
    // idle rule never aborts. Example: timeout 1000 ms and a wait started at 5000 ms gives false
    // at 6000 and true at 6001 (6001 - 5000 = 1001 > 1000).
    bool IsAbortRequested() const noexcept override {
        if (CCommandStatusControl::IsAbortRequested()) return true;
        if (m_uIdleTimeoutMs == 0 || !IsWaitingForNetwork()) return false;
        return NowMs() - m_nWaitStartMs.load() > int64_t(m_uIdleTimeoutMs);
    }
    // The start is recorded only when no wait is already in progress, so repeated calls during one
    // wait keep the first start and the deadline does not slide. The start is stored before the
    // base call, so a wait is never paired with a stale start time.
    void BeginNetworkWait() noexcept override {
        if (!IsWaitingForNetwork()) m_nWaitStartMs.store(NowMs());
        CCommandStatusControl::BeginNetworkWait();
    }

private:
    const uint32_t m_uIdleTimeoutMs;
    std::atomic<int64_t> m_nWaitStartMs{0};
};

}  // namespace

// --- CTcpServerConnection helpers ---

void CTcpServerConnection::Send() { DoBlockingSend(Socket(), Wrapper(), StatusControl()); }

// The size is checked before the wrapper is touched, so an oversized request never reaches the
// buffer.
void CTcpServerConnection::ReceiveExactly(uint32_t n) {
    if (n > MaxMessageSize()) throw CRuntimeError("ProtocolError - Message too large", cStaticText);
    if (Wrapper().PrepareToReceive(n)) DoBlockingReceive(Socket(), Wrapper(), StatusControl());
}

// A nonzero length is returned at once, with no socket read. Zero means the message must still be
// received, and its size is then read from the wrapper.
uint32_t CTcpServerConnection::ReceiveLengthPrefixedMsg() {
    uint32_t len = Wrapper().PrepareToReceiveLengthPrefixedMsg();
    if (len != 0) return len;
    DoBlockingReceive(Socket(), Wrapper(), StatusControl());
    return Wrapper().GetSizeOfLengthPrefixedMsg();
}

void CTcpServerConnection::Shutdown() { DoBlockingConnectionShutdown(Socket(), Wrapper(), StatusControl()); }

namespace {

class CFunctionHandler : public ITcpConnectionHandler {
public:
    explicit CFunctionHandler(std::function<void(CTcpServerConnection&)> serve) : m_Serve(std::move(serve)) {}
    void HandleConnection(CTcpServerConnection& connection) override { m_Serve(connection); }

private:
    std::function<void(CTcpServerConnection&)> m_Serve;
};

}  // namespace

// The factory keeps its own copy of serve, and each call copies it into a new CFunctionHandler.
// Every connection gets an independent handler, and the factory can be called any number of times.
TcpConnectionHandlerFactory MakeTcpHandlerFactory(std::function<void(CTcpServerConnection&)> serve) {
    return [serve = std::move(serve)]() -> std::unique_ptr<ITcpConnectionHandler> {
        return std::make_unique<CFunctionHandler>(serve);
    };
}

// --- the server ---

class CTcpServer::CImpl {
public:
    class CConnection : public CTcpServerConnection {
    public:
        CConnection(CImpl& server, CSocket socket, const CIPAddrPort& peer)
            : m_Server(server), m_Socket(std::move(socket)), m_Peer(peer),
              m_Wrapper(server.m_Limits.uMaxMessageSize), m_Control(server.m_Limits.uIdleTimeoutMs) {
            // Replies may grow the buffer; requests stay capped.
            m_Wrapper.SetMaxLengthPrefixedMsgSize(server.m_Limits.uMaxMessageSize);
        }

        const CSocket& Socket() const noexcept override { return m_Socket; }
        const CIPAddrPort& Peer() const noexcept override { return m_Peer; }
        CWSABUFWrapper& Wrapper() noexcept override { return m_Wrapper; }
        CCommandStatusControl* StatusControl() noexcept override { return &m_Control; }
        uint32_t MaxMessageSize() const noexcept override { return m_Server.m_Limits.uMaxMessageSize; }
        bool IsStopping() const noexcept override { return m_Server.m_bStopping.load(); }

        // Ends every operation in progress: the control aborts polled ones,
        // the shutdown wakes a handler blocked in a plain call.
        void Abort() noexcept {
            m_Control.RequestAbort();
            // The lock pairs with CloseSocket on the serving thread, so the handle is never shut
            // down while it is being closed or after it has been closed.
            std::lock_guard<std::mutex> guard(m_SocketLock);
            if (m_Socket) platform::Shutdown(m_Socket.Get(), platform::eShutdownBoth);
        }
        void CloseSocket() noexcept {
            std::lock_guard<std::mutex> guard(m_SocketLock);
            m_Socket.Close();
        }

        CImpl& m_Server;
        CSocket m_Socket;
        CIPAddrPort m_Peer;
        CWSABUFWrapper m_Wrapper;
        CIdleStatusControl m_Control;
        std::mutex m_SocketLock;  // the socket is closed by its thread and shut down by Stop
        std::unique_ptr<ITcpConnectionHandler> m_pHandler;
        std::thread m_Thread;
        // Set by Serve as its last step, under m_Lock. ReapFinished joins only threads whose flag
        // is set, so those joins return promptly.
        std::atomic<bool> m_bDone{false};
    };

    CImpl(TcpConnectionHandlerFactory factory, CTcpServerLimits limits)
        : m_Factory(std::move(factory)), m_Limits(limits) {}

    void AcceptLoop() noexcept;
    void Serve(CConnection* pConnection) noexcept;
    void ReapFinished() noexcept;
    ETcpServerFault TakeFault() noexcept;

    TcpConnectionHandlerFactory m_Factory;
    CTcpServerLimits m_Limits;
    CSocket m_Listener;
    // The port actually bound, which differs from the requested one when 0 was passed to Start.
    uint16_t m_u16Port = 0;
    std::thread m_AcceptThread;
    std::atomic<bool> m_bStopping{false};
    std::atomic<uint32_t> m_uAcceptDelayMs{0};

    mutable std::mutex m_Lock;  // guards everything below
    mutable std::condition_variable m_Changed;
    ETcpServerFault m_eFault = ETcpServerFault::eNone;
    uint32_t m_uFaultCount = 0;
    std::list<std::unique_ptr<CConnection>> m_Connections;
    // Sockets held open with no thread reading or writing them; they are closed only when Stop
    // clears this vector.
    std::vector<CSocket> m_Stalled;
    CStats m_Stats;
    std::string m_LastHandlerError;
};

// A count of UINT32_MAX is never decremented and means unlimited. Example:
// SetFault(eCloseAfterAccept, 2) faults the next two accepts, and the third gets eNone.
ETcpServerFault CTcpServer::CImpl::TakeFault() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_eFault == ETcpServerFault::eNone || m_uFaultCount == 0) return ETcpServerFault::eNone;
    if (m_uFaultCount != UINT32_MAX) --m_uFaultCount;
    return m_eFault;
}

// Finished connections are moved out under the lock and joined after it is released, so other
// threads that need m_Lock are not held up by the joins.
void CTcpServer::CImpl::ReapFinished() noexcept {
    std::list<std::unique_ptr<CConnection>> finished;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (auto it = m_Connections.begin(); it != m_Connections.end();) {
            if ((*it)->m_bDone.load()) {
                finished.push_back(std::move(*it));
                it = m_Connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& p : finished) p->m_Thread.join();
}

void CTcpServer::CImpl::AcceptLoop() noexcept {
    while (!m_bStopping.load()) {
        ReapFinished();
        // The artificial delay is slept in short steps so Stop is not held up.
        for (auto until = CClock::now() + std::chrono::milliseconds(m_uAcceptDelayMs.load());
             !m_bStopping.load() && CClock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m_bStopping.load()) break;
        // The poll timeout makes the loop recheck the stop flag at least every cnAcceptPollMs. A
        // timeout or an error simply goes round again.
        if (platform::WaitReadable(m_Listener.Get(), cnAcceptPollMs) <= 0) continue;
        uint32_t u32PeerIPAddr = 0;
        uint16_t u16PeerPort = 0;
        CSocket socket(platform::Accept(m_Listener.Get(), &u32PeerIPAddr, &u16PeerPort));
        if (!socket) continue;

        // Called before m_Lock is taken, because TakeFault locks that non-recursive mutex itself.
        ETcpServerFault fault = TakeFault();
        std::unique_lock<std::mutex> lock(m_Lock);
        ++m_Stats.uAccepted;
        // eCloseAfterAccept needs no action here: the socket is closed normally when it goes out
        // of scope at the continue.
        if (fault != ETcpServerFault::eNone) {
            ++m_Stats.uFaulted;
            if (fault == ETcpServerFault::eResetAfterAccept) platform::SetLingerAbort(socket.Get());
            if (fault == ETcpServerFault::eStallAfterAccept) m_Stalled.push_back(std::move(socket));
            continue;  // closed here unless stalled
        }
        // Only open connections count toward the limit. A rejected socket is closed when it goes
        // out of scope.
        if (m_Stats.uActive >= m_Limits.uMaxConnections) {
            ++m_Stats.uRejected;
            continue;
        }
        try {
            auto pConnection = std::make_unique<CConnection>(*this, std::move(socket), CIPAddrPort(u32PeerIPAddr, u16PeerPort));
            platform::SetNonBlocking(pConnection->m_Socket.Get(), true);
            platform::SetNoDelay(pConnection->m_Socket.Get(), true);
            pConnection->m_pHandler = m_Factory();
            CConnection* p = pConnection.get();
            m_Connections.push_back(std::move(pConnection));
            ++m_Stats.uActive;
            // If the thread cannot be created, the list entry and uActive are rolled back, so
            // uActive always matches the running Serve calls. The exception is then rethrown to
            // the outer catch.
            try {
                p->m_Thread = std::thread([this, p] { Serve(p); });
            } catch (...) {
                --m_Stats.uActive;
                m_Connections.pop_back();
                throw;
            }
        } catch (const std::exception& e) {
            ++m_Stats.uHandlerFailures;
            m_LastHandlerError = e.what();
        }
    }
}

// Must not throw, because it runs as a thread body. Copying e.what() can itself throw, and that
// case is swallowed, leaving the recorded text empty. The socket is closed before m_Lock is taken.
// m_bDone is set last, so the reaper never joins a thread that still touches shared state.
void CTcpServer::CImpl::Serve(CConnection* p) noexcept {
    std::string failure;
    bool bFailed = false;
    try {
        if (p->m_pHandler) p->m_pHandler->HandleConnection(*p);
    } catch (const std::exception& e) {
        bFailed = true;
        try {
            failure = e.what();
        } catch (...) {
        }
    } catch (...) {
        bFailed = true;
        failure = "unknown exception";
    }
    p->CloseSocket();
    std::lock_guard<std::mutex> guard(m_Lock);
    if (bFailed) {
        ++m_Stats.uHandlerFailures;
        m_LastHandlerError = std::move(failure);
    }
    --m_Stats.uActive;
    p->m_bDone.store(true);
    // Wakes WaitUntilIdle callers after uActive changes.
    m_Changed.notify_all();
}

CTcpServer::CTcpServer(TcpConnectionHandlerFactory factory, CTcpServerLimits limits)
    : m_pImpl(std::make_unique<CImpl>(std::move(factory), limits)) {}

CTcpServer::~CTcpServer() { Stop(); }

void CTcpServer::Start(uint16_t u16Port) {
    CImpl& s = *m_pImpl;
    // A second Start while the server is running is ignored.
    if (s.m_AcceptThread.joinable()) return;
    const CIPAddrPort loopback = CIPAddrPort::FromOctets(127, 0, 0, 1, u16Port);
    uint16_t u16Bound = 0;
    CSocket listener(platform::ListenTcp(loopback.m_u32IPAddr, u16Port, s.m_Limits.nListenBacklog, &u16Bound));
    if (!listener) throw CNetworkException("CTcpServer: failed to listen on " + loopback.ToString());
    s.m_Listener = std::move(listener);
    s.m_u16Port = u16Bound;
    // Reset because Stop leaves the flag set; this lets a stopped server be started again.
    s.m_bStopping.store(false);
    // The reference capture stays valid, because Stop (also run by the destructor) joins this
    // thread before the CImpl is destroyed.
    s.m_AcceptThread = std::thread([&s] { s.AcceptLoop(); });
}

void CTcpServer::Stop() noexcept {
    CImpl& s = *m_pImpl;
    // Stop before Start, or a second Stop, returns immediately.
    if (!s.m_AcceptThread.joinable()) return;
    s.m_bStopping.store(true);
    s.m_AcceptThread.join();
    s.m_Listener.Close();
    std::list<std::unique_ptr<CImpl::CConnection>> connections;
    std::vector<CSocket> stalled;
    {
        std::lock_guard<std::mutex> guard(s.m_Lock);
        connections.swap(s.m_Connections);
        stalled.swap(s.m_Stalled);
    }
    // All connections are aborted first and joined afterwards, so their threads wind down in
    // parallel rather than one after another.
    for (auto& p : connections) p->Abort();
    for (auto& p : connections) p->m_Thread.join();
    // Closes the sockets of connections stalled after accept; their peers see the connection end
    // only now.
    stalled.clear();
}

// Before Start the port is 0.
CIPAddrPort CTcpServer::GetEndpoint() const noexcept { return CIPAddrPort::FromOctets(127, 0, 0, 1, m_pImpl->m_u16Port); }

uint16_t CTcpServer::GetPort() const noexcept { return m_pImpl->m_u16Port; }

void CTcpServer::SetAcceptDelayMs(uint32_t ms) noexcept { m_pImpl->m_uAcceptDelayMs.store(ms); }

// Replaces any earlier fault together with its remaining count.
void CTcpServer::SetFault(ETcpServerFault fault, uint32_t count) noexcept {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    m_pImpl->m_eFault = fault;
    m_pImpl->m_uFaultCount = count;
}

CTcpServer::CStats CTcpServer::GetStats() const {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    return m_pImpl->m_Stats;
}

std::string CTcpServer::GetLastHandlerError() const {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    return m_pImpl->m_LastHandlerError;
}

// The predicate is checked under the lock before any waiting, so this returns true at once when
// nothing is active. Serve notifies after each decrement.
bool CTcpServer::WaitUntilIdle(uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_pImpl->m_Lock);
    return m_pImpl->m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [this] { return m_pImpl->m_Stats.uActive == 0; });
}

}  // namespace common
