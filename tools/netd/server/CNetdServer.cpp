/*
 * Runs every listening role on one thread with a readiness poller. Each listener and each
 * connection is registered under a token: listener tokens carry the top bit plus their index in
 * m_Listeners, and connection tokens are their ids. Listen binds a socket for each role and
 * StartListening then starts them all before Run. Run waits for events: a listener event goes to
 * Accept, and a connection event goes to Service. Service reads input, and Pump passes it to the
 * role's session through TakeRequests and flushes the reply queue. Scan enforces the idle and
 * request deadlines, and eviction keeps the connection caps. Drain and Stop come from other
 * threads through atomics and a poller wake.
 */
#include "server/CNetdServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/CRuntimeError.h"
#include "net/CNetworkException.h"
#include "net/CSocket.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "server/RoleAddress.h"

namespace netd {

namespace {

using CClock = std::chrono::steady_clock;
using CTime = CClock::time_point;

// Size of the stack buffer that Service reads into on each receive.
constexpr size_t cuReadChunk = 16 * 1024;
// Above this much queued reply a connection's further requests wait.
constexpr uint64_t cu64MaxQueuedReply = 256 * 1024;
// Longest unfinished request kept; every role's requests are far shorter.
constexpr size_t cuMaxPendingRequest = 64 * 1024;
// Descriptors kept back from the connection cap (listeners, files, log).
constexpr uint32_t cuDescriptorReserve = 64;
// Roles with an accept delay listen with a backlog of 0 instead.
constexpr int cnListenBacklog = 1024;
// Reads per readiness event, so that one busy peer cannot hold the loop.
constexpr int cnReadsPerTurn = 8;
// Reply bytes a connection sends per turn before the others get theirs, so
// that many busy connections share the loop fairly even when every peer
// reads as fast as the server writes.
constexpr uint64_t cu64SendPerTurn = 256 * 1024;
// Deadlines are looked at no more often than this.
constexpr auto cScanStep = std::chrono::milliseconds(100);
// A listener whose accept failed for want of resources rests this long.
constexpr auto cAcceptRest = std::chrono::milliseconds(100);
// While draining: a connection whose replies are out and that sent no new
// request for this long is done; the loop looks this often.
constexpr auto cDrainQuiet = std::chrono::milliseconds(1000);
constexpr auto cDrainLook = std::chrono::milliseconds(100);
// Connection ids count up from 1, so they never carry this bit in practice; the low bits of a
// listener token are its index in m_Listeners.
constexpr uint64_t cu64ListenerBit = uint64_t(1) << 63;

}  // namespace

class CNetdServer::CImpl {
public:
    // A paused listener is left in the poller with interest 0 until pausedUntil, when Run turns
    // reading back on.
    struct CListener {
        IRole* pRole = nullptr;
        CRoleCounters* pCounters = nullptr;
        common::CSocket socket;
        common::CIPAddrPort bound;
        uint64_t u64Token = 0;
        uint32_t uAcceptDelayMs = 0;
        CTime nextAccept;     // accept-delay roles: not before this
        CTime pausedUntil;    // interest dropped until then (when bPaused)
        bool bPaused = false;
    };

    // lastProgress moves on each taken request and each batch of bytes sent. Eviction and the idle
    // deadline go by it.
    struct CConnection {
        CConnection(CRequestLog& log, IRole& role, CRoleCounters& counters, common::CSocket s,
                    const common::CIPAddrPort& peer, CTime now)
            : pRole(&role), pCounters(&counters), socket(std::move(s)), reply(log, role.Name(), peer), accepted(now), lastProgress(now) {}
        uint64_t u64Id = 0;
        IRole* pRole;
        CRoleCounters* pCounters;
        common::CSocket socket;
        std::unique_ptr<ISession> pSession;
        CReplyQueue reply;
        std::vector<uint8_t> input;
        CTime accepted;
        CTime lastProgress;
        CTime requestStart;  // first byte of the unfinished request in input
        uint32_t uInterest = 0;
        bool bPeerClosed = false;
        bool bStalled = false;
        bool bBlocked = false;  // the last send would have blocked
        bool bYielded = false;  // more is ready to go after this turn
    };

    CImpl(CRequestLog& log, const CNetdServerSettings& settings, CNetdMetrics& metrics)
        : m_Log(log), m_Settings(settings), m_Metrics(metrics) {
        if (!m_Poller.IsValid()) throw common::CRuntimeError("Cannot create the readiness poller", common::cStaticText);
        // With no configured cap, the cap is the raised open-file limit minus the reserve: a limit
        // of 1024 gives 960, and a limit of 100 (not above 128) gives 64.
        if (m_Settings.uMaxConnections == 0) {
            uint32_t uLimit = platform::RaiseOpenFileLimit();
            m_Settings.uMaxConnections = uLimit > 2 * cuDescriptorReserve ? uLimit - cuDescriptorReserve : cuDescriptorReserve;
        }
        // A per-address cap of 0 means the total cap applies to each address too.
        if (m_Settings.uMaxConnectionsPerAddress == 0) m_Settings.uMaxConnectionsPerAddress = m_Settings.uMaxConnections;
    }

    common::CIPAddrPort Listen(IRole& role, const common::CIPAddrPort& where);
    void StartListening();
    void Run(double seconds);

    void Accept(CListener& listener);
    void MakeRoom(uint32_t u32Address);
    void Service(CConnection& c);
    // Takes requests and sends replies, at most about *pu64Budget bytes
    // (counted down). False when the connection is gone.
    bool Pump(CConnection& c, uint64_t* pu64Budget);
    size_t TakeRequests(CConnection& c);
    bool CanRead(const CConnection& c) const;
    void UpdateInterest(CConnection& c);
    CTime Deadline(const CConnection& c) const;
    void Scan();
    void Reject(CConnection& c, const std::string& reason);
    void BeginDrain();
    // While draining: closes the connections that are done; true when the
    // drain is over (nothing open, or the deadline passed and the rest cut).
    bool DrainStep();
    void Close(CConnection& c, bool bReset = false);
    CConnection* LeastRecentProgress(const uint32_t* pu32Address);

    CRequestLog& m_Log;
    CNetdServerSettings m_Settings;
    CNetdMetrics& m_Metrics;
    platform::CPoller m_Poller;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bDrainRequested{false};
    std::atomic<uint32_t> m_uDrainMs{0};
    bool m_bDraining = false;
    CTime m_DrainEnd;
    uint64_t m_u64DrainClosed = 0;  // connections closed since the drain began
    std::vector<std::unique_ptr<CListener>> m_Listeners;
    std::unordered_map<uint64_t, std::unique_ptr<CConnection>> m_Connections;
    std::map<uint32_t, uint32_t> m_PerAddress;
    uint64_t m_u64NextId = 1;
    CTime m_Now = CClock::now();
    CTime m_NextScan = CTime::max();
};

// Binds now but does not listen, and returns the bound endpoint; with port 0 it returns the port
// the system chose. The token index is taken before push_back, so it equals the listener's
// position.
common::CIPAddrPort CNetdServer::CImpl::Listen(IRole& role, const common::CIPAddrPort& where) {
    auto pListener = std::make_unique<CListener>();
    pListener->pRole = &role;
    pListener->pCounters = &m_Metrics.Role(role.Name());
    pListener->uAcceptDelayMs = role.AcceptDelayMs();
    pListener->u64Token = cu64ListenerBit | m_Listeners.size();
    uint16_t u16Bound = 0;
    pListener->socket = common::CSocket(platform::BindTcp(where.m_u32IPAddr, where.m_u16Port, &u16Bound));
    if (!pListener->socket) throw common::CNetworkException("failed to listen on " + DottedText(where));
    pListener->bound = common::CIPAddrPort(where.m_u32IPAddr, u16Bound);
    m_Listeners.push_back(std::move(pListener));
    return common::CIPAddrPort(where.m_u32IPAddr, u16Bound);
}

void CNetdServer::CImpl::StartListening() {
    for (std::unique_ptr<CListener>& pListener : m_Listeners) {
        const platform::SocketHandle s = pListener->socket.Get();
        // A failure on any listener throws, and nothing is left listening in the poller for that
        // listener.
        if (!platform::StartListening(s, pListener->uAcceptDelayMs ? 0 : cnListenBacklog) ||
            !platform::SetNonBlocking(s, true) || !m_Poller.Add(s, platform::cuPollRead, pListener->u64Token))
            throw common::CNetworkException("failed to listen on " + DottedText(pListener->bound));
        // A delay role's first accept also waits one full delay after start.
        pListener->nextAccept = CClock::now() + std::chrono::milliseconds(pListener->uAcceptDelayMs);
    }
}

void CNetdServer::CImpl::Run(double seconds) {
    // A duration of 0 or less runs until Stop, or until the drain ends.
    const CTime end = seconds > 0 ? CClock::now() + std::chrono::duration_cast<CClock::duration>(
                                                        std::chrono::duration<double>(seconds))
                                  : CTime::max();
    platform::CPollEvent events[256];
    while (!m_bStop.load()) {
        m_Now = CClock::now();
        if (m_Now >= end) break;
        if (m_bDrainRequested.load() && !m_bDraining) BeginDrain();
        if (m_bDraining && DrainStep()) break;
        // The poll wakes at the earliest of the end time, the next deadline scan, the drain checks
        // and any paused listener's resume time; with none of these it blocks (-1).
        CTime wake = std::min(end, m_NextScan);
        if (m_bDraining) wake = std::min({wake, m_DrainEnd, m_Now + cDrainLook});
        for (const auto& pListener : m_Listeners)
            if (pListener->bPaused) wake = std::min(wake, pListener->pausedUntil);
        int timeoutMs = -1;
        if (wake != CTime::max()) {
            // Rounding up means the wait cannot return just short of the deadline and spin; 0.3 ms
            // left becomes 1 ms.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - m_Now).count();
            timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
        }
        int n = m_Poller.Wait(events, 256, timeoutMs);
        if (n < 0) {
            // A failed wait sleeps briefly instead of retrying in a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        m_Now = CClock::now();
        for (int i = 0; i < n; ++i) {
            uint64_t u64Token = events[i].u64Token;
            if (u64Token & cu64ListenerBit) {
                Accept(*m_Listeners[u64Token & ~cu64ListenerBit]);
                continue;
            }
            auto it = m_Connections.find(u64Token);
            if (it == m_Connections.end()) continue;  // closed by an earlier event of this batch
            CConnection& c = *it->second;
            if (c.bStalled) {
                // A stalled connection only notices its peer going away.
                if (events[i].uEvents & (platform::cuPollPeerClosed | platform::cuPollFailed)) Close(c);
                continue;
            }
            Service(c);
        }
        // Listeners whose pause has passed get read interest back, whether or not an event woke
        // the loop.
        for (auto& pListener : m_Listeners)
            if (pListener->bPaused && m_Now >= pListener->pausedUntil) {
                pListener->bPaused = false;
                m_Poller.Modify(pListener->socket.Get(), platform::cuPollRead, pListener->u64Token);
            }
        if (m_Now >= m_NextScan) Scan();
    }
}

// Closing every listener stops all new connections. Open connections remain to finish under
// DrainStep.
void CNetdServer::CImpl::BeginDrain() {
    m_bDraining = true;
    m_DrainEnd = m_Now + std::chrono::milliseconds(m_uDrainMs.load());
    for (std::unique_ptr<CListener>& pListener : m_Listeners) {
        m_Poller.Remove(pListener->socket.Get());
        pListener->socket.Close();
    }
    m_Listeners.clear();
    m_Log.Write("netd draining: no new connections; " + std::to_string(m_Connections.size()) +
                " open, given up to " + std::to_string(m_uDrainMs.load()) + " ms");
}

bool CNetdServer::CImpl::DrainStep() {
    std::vector<uint64_t> done;
    // A connection is done once it has nothing buffered either way and has been quiet for
    // cDrainQuiet. Stalled ones are never done early and wait for the deadline. Ids are gathered
    // first because Close erases from the map.
    for (auto& [id, pConnection] : m_Connections) {
        const CConnection& c = *pConnection;
        if (!c.bStalled && c.input.empty() && c.reply.IsEmpty() && m_Now - c.lastProgress >= cDrainQuiet)
            done.push_back(id);
    }
    for (uint64_t id : done) {
        auto it = m_Connections.find(id);
        if (it != m_Connections.end()) Close(*it->second);
    }
    // Keeps draining while connections remain and the deadline has not passed.
    if (!m_Connections.empty() && m_Now < m_DrainEnd) return false;
    std::string cut;
    size_t uCut = 0;
    while (!m_Connections.empty()) {
        CConnection& c = *m_Connections.begin()->second;
        // Only the first ten cut connections are named: with 12 cut, the message lists ten and
        // ends ", ...)".
        if (uCut < 10) cut += (uCut ? ", " : " (") + c.pRole->Name() + " " + c.reply.Peer().ToString();
        ++uCut;
        // Counted as a drain cut here and closed with a reset directly, so Reject's "failed"
        // reason is not counted.
        ++c.pCounters->closed[static_cast<int>(ECloseReason::eDrainCut)];
        Close(c, true);
    }
    if (uCut > 10) cut += ", ...";
    if (uCut) cut += ")";
    // m_u64DrainClosed counts every Close since BeginDrain, the cut ones included, so subtracting
    // them leaves the connections that finished.
    const uint64_t u64Finished = m_u64DrainClosed - uCut;
    m_Log.Write("netd stopped: " + std::to_string(u64Finished) + " connections finished, " + std::to_string(uCut) +
                " cut at the drain deadline" + cut);
    return true;
}

void CNetdServer::CImpl::Accept(CListener& listener) {
    auto pause = [&](CTime until) {
        listener.bPaused = true;
        listener.pausedUntil = until;
        m_Poller.Modify(listener.socket.Get(), 0, listener.u64Token);
    };
    // At most 64 accepts per readiness event, so one listener cannot hold the loop.
    for (int i = 0; i < 64; ++i) {
        // A delay role accepts at most one connection per delay; until then its listener is
        // paused.
        if (listener.uAcceptDelayMs != 0 && m_Now < listener.nextAccept) return pause(listener.nextAccept);
        uint32_t u32Address = 0;
        uint16_t u16Port = 0;
        common::CSocket socket(platform::Accept(listener.socket.Get(), &u32Address, &u16Port));
        if (!socket) {
            uint32_t uError = platform::GetLastSocketError();
            // Would-block means the backlog is empty; an aborted connection also ends this turn,
            // with the listener left armed.
            if (uError == platform::cuWSAEWOULDBLOCK || uError == platform::cuWSAECONNABORTED) return;
            // Out of descriptors: free one for the next try.
            if (uError == platform::cuWSAEMFILE)
                if (CConnection* pOldest = LeastRecentProgress(nullptr)) Reject(*pOldest, "evicted");
            // Other accept errors rest the listener for cAcceptRest instead of failing on every
            // loop turn.
            return pause(m_Now + cAcceptRest);
        }
        if (listener.uAcceptDelayMs != 0) listener.nextAccept = m_Now + std::chrono::milliseconds(listener.uAcceptDelayMs);
        platform::SetNonBlocking(socket.Get(), true);
        platform::SetNoDelay(socket.Get(), true);
        // Room is made before the new connection is counted, so eviction never picks the newcomer.
        MakeRoom(u32Address);

        IRole& role = *listener.pRole;
        auto pConnection = std::make_unique<CConnection>(m_Log, role, *listener.pCounters, std::move(socket),
                                                         common::CIPAddrPort(u32Address, u16Port), m_Now);
        CConnection& c = *pConnection;
        c.u64Id = m_u64NextId++;
        c.uInterest = platform::cuPollRead;
        // If the poller refuses the socket, it closes with pConnection at the continue, and
        // nothing has been counted yet.
        if (!m_Poller.Add(c.socket.Get(), c.uInterest, c.u64Id)) continue;
        m_Connections.emplace(c.u64Id, std::move(pConnection));
        ++m_PerAddress[u32Address];
        ++c.pCounters->accepted;
        m_Metrics.AddOpenConnections(1);
        // The session is made only after the connection is registered and counted, so Reject can
        // undo all of it through Close.
        try {
            c.pSession = role.NewSession();
            if (!c.pSession) throw common::CRuntimeError("role has no sessions", common::cStaticText);
            c.pSession->Start(c.reply);
        } catch (const std::exception& e) {
            Reject(c, e.what());
            continue;
        }
        // Serviced at once, since the peer may have sent data already.
        Service(c);
    }
}

// pu32Address null means any address. Returns null only when no connection matches.
CNetdServer::CImpl::CConnection* CNetdServer::CImpl::LeastRecentProgress(const uint32_t* pu32Address) {
    CConnection* pOldest = nullptr;
    for (auto& [id, pConnection] : m_Connections) {
        if (pu32Address && pConnection->reply.Peer().m_u32IPAddr != *pu32Address) continue;
        // Ties (connections accepted in one turn) go to the older connection.
        if (!pOldest || pConnection->lastProgress < pOldest->lastProgress ||
            (pConnection->lastProgress == pOldest->lastProgress && pConnection->u64Id < pOldest->u64Id))
            pOldest = pConnection.get();
    }
    return pOldest;
}

void CNetdServer::CImpl::MakeRoom(uint32_t u32Address) {
    // The per-address cap is enforced first, then the total. For example, with 4 allowed per
    // address and 4 open from the address, its least recently active connection is evicted.
    while (m_PerAddress[u32Address] >= m_Settings.uMaxConnectionsPerAddress) {
        CConnection* pOldest = LeastRecentProgress(&u32Address);
        if (!pOldest) break;
        Reject(*pOldest, "evicted");
    }
    while (m_Connections.size() >= m_Settings.uMaxConnections) {
        CConnection* pOldest = LeastRecentProgress(nullptr);
        if (!pOldest) break;
        Reject(*pOldest, "evicted");
    }
}

bool CNetdServer::CImpl::CanRead(const CConnection& c) const {
    // Reading pauses while more than 256 KiB of replies are queued or 64 KiB of input waits, so a
    // fast peer cannot grow memory without bound.
    return !c.bStalled && !c.bPeerClosed && !c.reply.HasEnded() && c.reply.PendingBytes() <= cu64MaxQueuedReply &&
           c.input.size() <= cuMaxPendingRequest;
}

size_t CNetdServer::CImpl::TakeRequests(CConnection& c) {
    size_t uAt = 0, uTaken = 0;
    try {
        while (!c.reply.HasEnded() && c.reply.PendingBytes() <= cu64MaxQueuedReply && uAt < c.input.size()) {
            // Consume returns the bytes of one request, or 0 when the buffer holds no whole
            // request yet.
            size_t n = c.pSession->Consume(c.input.data() + uAt, c.input.size() - uAt, c.reply);
            if (n == 0) {
                // Only an incomplete request longer than cuMaxPendingRequest is refused; a shorter
                // one waits for more bytes.
                if (c.input.size() - uAt > cuMaxPendingRequest)
                    throw common::CRuntimeError("request too long", common::cStaticText);
                break;
            }
            // n is capped at the bytes left, so a session that claims more cannot push uAt past
            // the end.
            uAt += std::min(n, c.input.size() - uAt);
            ++uTaken;
            c.lastProgress = m_Now;
            c.requestStart = m_Now;
        }
    } catch (const std::exception& e) {
        // The replies queued before still go out, then the connection closes.
        ++c.pCounters->rejected;
        c.reply.Log(std::string("rejected: ") + e.what(), ELogLevel::eWarn);
        c.reply.Close();
        // All input is discarded once the connection is closing after a rejection.
        uAt = c.input.size();
    }
    c.pCounters->answered += uTaken;
    // After the reply has ended, leftover input is never consumed, so it is dropped.
    if (c.reply.HasEnded()) uAt = c.input.size();  // nothing more is read
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(uAt));
    return uTaken;
}

bool CNetdServer::CImpl::Pump(CConnection& c, uint64_t* pu64Budget) {
    TakeRequests(c);
    for (;;) {
        uint64_t u64Moved = 0;
        CReplyQueue::EState eState = c.reply.Flush(c.socket, *pu64Budget, &u64Moved);
        *pu64Budget -= std::min(*pu64Budget, u64Moved);
        if (u64Moved != 0) {
            c.lastProgress = m_Now;
            c.pCounters->sentBytes += u64Moved;
        }
        c.bBlocked = eState == CReplyQueue::EState::eBlocked;
        c.bYielded = eState == CReplyQueue::EState::eYield;
        switch (eState) {
        case CReplyQueue::EState::eClose: Close(c); return false;
        case CReplyQueue::EState::eReset: Close(c, true); return false;
        // A stalled connection frees its input; from then on only the peer going away is watched.
        case CReplyQueue::EState::eStall:
            c.bStalled = true;
            c.input.clear();
            c.input.shrink_to_fit();
            return true;
        case CReplyQueue::EState::eBlocked:
        case CReplyQueue::EState::eYield: return true;
        case CReplyQueue::EState::eDrained: break;
        }
        // The queue emptied: whole requests held back by its size may follow.
        if (c.input.empty() || TakeRequests(c) == 0) return true;
        // An empty budget with more ready to send yields the turn, and UpdateInterest asks for
        // writability so the connection comes back.
        if (*pu64Budget == 0) {
            c.bYielded = true;
            return true;
        }
    }
}

void CNetdServer::CImpl::Service(CConnection& c) {
    try {
        uint64_t u64Budget = cu64SendPerTurn;
        for (int nRead = 0;; ++nRead) {
            // Each read is followed by a pump, so requests are taken as soon as they are whole.
            if (!Pump(c, &u64Budget)) return;
            // At most cnReadsPerTurn reads per turn, and no read while CanRead refuses.
            if (c.bYielded || nRead == cnReadsPerTurn || !CanRead(c)) break;
            uint8_t buffer[cuReadChunk];
            long r = platform::Receive(c.socket.Get(), buffer, sizeof buffer);
            if (r > 0) {
                // The request deadline runs from the first byte that arrives into empty input.
                if (c.input.empty()) c.requestStart = m_Now;
                c.input.insert(c.input.end(), buffer, buffer + r);
                continue;
            }
            if (r == 0) {
                c.bPeerClosed = true;
                try {
                    // The session learns how many unconsumed bytes were left at end of stream;
                    // closing the reply lets what is queued go out before the connection closes.
                    c.pSession->PeerClosed(c.input.size(), c.reply);
                } catch (const std::exception& e) {
                    ++c.pCounters->rejected;
                    c.reply.Log(std::string("rejected: ") + e.what(), ELogLevel::eWarn);
                }
                c.reply.Close();
                continue;
            }
            uint32_t uError = platform::GetLastSocketError();
            if (uError == platform::cuWSAEWOULDBLOCK) break;
            // Receive errors become exceptions, so they reach the same Reject path as other
            // failures of the connection.
            if (uError == platform::cuWSAECONNRESET) throw common::CConnResetException();
            throw common::CRecvException();
        }
    } catch (const std::exception& e) {
        // The connection itself failed: nothing more can go out.
        Reject(c, e.what());
        return;
    }
    c.reply.Trim();
    UpdateInterest(c);
    // The next scan comes no sooner than cScanStep from now, even for an earlier deadline.
    m_NextScan = std::min(m_NextScan, std::max(Deadline(c), m_Now + cScanStep));
}

void CNetdServer::CImpl::UpdateInterest(CConnection& c) {
    uint32_t uWant = 0;
    if (c.bStalled) uWant = platform::cuPollPeerClosed;
    if (CanRead(c)) uWant |= platform::cuPollRead;
    // A connection that yielded its turn is writable: it is called again at
    // once, after the others that are ready.
    if (c.bBlocked || c.bYielded) uWant |= platform::cuPollWrite;
    // Modify is called only on change; if it fails, uInterest keeps the old value, so the next
    // update tries again.
    if (uWant != c.uInterest && m_Poller.Modify(c.socket.Get(), uWant, c.u64Id)) c.uInterest = uWant;
}

CTime CNetdServer::CImpl::Deadline(const CConnection& c) const {
    // A stalled connection has no deadline; DrainStep's cut or the peer closing ends it.
    if (c.bStalled) return CTime::max();
    if (c.reply.IsEmpty() && !c.input.empty())
        return c.requestStart + std::chrono::milliseconds(m_Settings.uRequestDeadlineMs);
    return c.lastProgress + std::chrono::milliseconds(m_Settings.uIdleTimeoutMs);
}

void CNetdServer::CImpl::Scan() {
    std::vector<std::pair<uint64_t, const char*>> expired;
    CTime next = CTime::max();
    for (auto& [id, pConnection] : m_Connections) {
        CTime deadline = Deadline(*pConnection);
        if (deadline <= m_Now)
            expired.emplace_back(id, pConnection->reply.IsEmpty() && !pConnection->input.empty() ? "request deadline"
                                                                                                  : "idle timeout");
        else
            next = std::min(next, deadline);
    }
    // Rejected after the loop because Reject erases entries from m_Connections.
    for (const auto& [id, pszReason] : expired) {
        auto it = m_Connections.find(id);
        if (it != m_Connections.end()) Reject(*it->second, pszReason);
    }
    // The next scan is set no sooner than cScanStep from now; with no connections left, there is
    // no scheduled scan.
    m_NextScan = next == CTime::max() ? next : std::max(next, m_Now + cScanStep);
}

void CNetdServer::CImpl::Reject(CConnection& c, const std::string& reason) {
    m_Log.Write(ELogLevel::eWarn, c.pRole->Name(), c.reply.Peer(), "rejected: " + reason);
    // The reason text picks the counter; any text other than these three counts as failed.
    const ECloseReason eReason = reason == "evicted"            ? ECloseReason::eEvicted
                                 : reason == "idle timeout"     ? ECloseReason::eIdleTimeout
                                 : reason == "request deadline" ? ECloseReason::eRequestDeadline
                                                                : ECloseReason::eFailed;
    ++c.pCounters->closed[static_cast<int>(eReason)];
    Close(c);
}

void CNetdServer::CImpl::Close(CConnection& c, bool bReset) {
    // The socket leaves the poller before it is closed. With bReset it is set to abort on close.
    m_Poller.Remove(c.socket.Get());
    if (bReset) platform::SetLingerAbort(c.socket.Get());
    if (m_bDraining) ++m_u64DrainClosed;
    m_Metrics.AddOpenConnections(-1);
    c.reply.LogTraffic(std::chrono::duration<double>(m_Now - c.accepted).count());
    auto it = m_PerAddress.find(c.reply.Peer().m_u32IPAddr);
    if (it != m_PerAddress.end() && --it->second == 0) m_PerAddress.erase(it);
    // This erase destroys c, so callers must not touch the connection after Close.
    m_Connections.erase(c.u64Id);  // closes the socket
}

// ---------------------------------------------------------------------------

CNetdServer::CNetdServer(CRequestLog& log, const CNetdServerSettings& settings, CNetdMetrics& metrics)
    : m_pImpl(std::make_unique<CImpl>(log, settings, metrics)) {}

// Defined here, where CImpl is complete, so the unique_ptr can delete it.
CNetdServer::~CNetdServer() = default;

common::CIPAddrPort CNetdServer::Listen(IRole& role, const common::CIPAddrPort& where) {
    return m_pImpl->Listen(role, where);
}

void CNetdServer::StartListening() { m_pImpl->StartListening(); }

void CNetdServer::Run(double seconds) { m_pImpl->Run(seconds); }

void CNetdServer::Drain(uint32_t uDeadlineMs) noexcept {
    // Only the first drain request takes effect, and later deadlines are ignored. The wake
    // interrupts a blocked Wait so Run notices the request.
    if (m_pImpl->m_bDrainRequested.load()) return;
    m_pImpl->m_uDrainMs.store(uDeadlineMs);
    m_pImpl->m_bDrainRequested.store(true);
    m_pImpl->m_Poller.Wake();
}

void CNetdServer::Stop() noexcept {
    // Run leaves at its next check without draining; open connections close when the server is
    // destroyed.
    m_pImpl->m_bStop.store(true);
    m_pImpl->m_Poller.Wake();
}

// Gives the cap after the constructor has filled in the default.
uint32_t CNetdServer::MaxConnections() const noexcept { return m_pImpl->m_Settings.uMaxConnections; }

}  // namespace netd
