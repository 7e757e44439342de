// LatencyRelay: a TCP relay on 127.0.0.1 that makes loopback behave like a
// long, narrow link, for measuring downloads over such a link on a machine
// whose kernel offers no traffic shaping of its own.
//
// Each --forward LISTEN:TARGET listens on 127.0.0.1:LISTEN (0: a port the
// system picks) and connects every accepted connection to 127.0.0.1:TARGET.
// Every byte is held for the one-way delay in each direction, and each
// direction of the link, shared by all connections of all forwards, carries
// at most the given rate (a token bucket). Per connection and direction at
// most a window of bytes is outstanding: read from the sender and not yet
// acknowledged, where a byte counts as acknowledged one delay after it was
// delivered (the acknowledgement's way back). With the window full the relay
// stops reading that sender, whose own socket buffers then fill and hold it
// back, as a TCP sender is held back by its window.
//
// Usage:
//   LatencyRelay --forward [LISTEN:]TARGET ... [--delay-ms MS] [--rate-mbit MBIT]
//                [--window-kib KIB] [--ports-file FILE]
//   --delay-ms    one-way delay, each direction (default 25; 0: none)
//   --rate-mbit   cap of each direction of the link in Mbit/s of TCP payload
//                 (default 200; 0: none)
//   --window-kib  outstanding bytes per connection and direction (default 4096)
//   --ports-file  written once every forward listens: the listening ports, one
//                 a line, in the order of the --forward options
// Prints "listening PORT -> TARGET" per forward once listening. SIGTERM or
// SIGINT closes every connection and ends the program with status 0 after the
// line "relayed D bytes to clients, U bytes to servers, C connections".
//
// One thread and one readiness poller; no call blocks. A connection whose
// socket fails is reset on both sides at once.
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/CIPAddrPort.h"
#include "net/CSocket.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "platform/SocketStartup.h"

namespace {

using platform::CIoSlice;

// Most bytes one receive takes from one sender before the others get a turn.
constexpr size_t cuMaxReadBytes = 256 * 1024;
// A receive waits for at least this many tokens, so a busy link is not
// served a few bytes at a time.
constexpr double cdMinGrantBytes = 8 * 1024;
// Bit of a poller token that marks a listening socket.
constexpr uint64_t cu64ListenerToken = uint64_t(1) << 63;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

volatile std::sig_atomic_t g_bStop = 0;
platform::CPoller* g_pPoller = nullptr;

// Wake only writes to the poller's own wake-up handle, which a signal
// handler may do.
extern "C" void OnStopSignal(int) {
    g_bStop = 1;
    if (g_pPoller) g_pPoller->Wake();
}

// The rate cap of one direction of the link, over all its connections.
// A rate of 0 is no cap.
class CTokenBucket {
public:
    explicit CTokenBucket(double dBytesPerSecond)
        : m_dRate(dBytesPerSecond), m_dBurst(std::max(64.0 * 1024, dBytesPerSecond * 0.005)), m_dTokens(m_dBurst),
          m_i64LastNs(NowNs()) {}

    void Refill(int64_t i64NowNs) {
        if (m_dRate > 0)
            m_dTokens = std::min(m_dBurst, m_dTokens + double(i64NowNs - m_i64LastNs) * m_dRate / 1e9);
        m_i64LastNs = i64NowNs;
    }
    bool CanGrant() const { return m_dRate <= 0 || m_dTokens >= std::min(cdMinGrantBytes, m_dBurst); }
    size_t Available() const { return m_dRate <= 0 ? SIZE_MAX : size_t(m_dTokens); }
    void Take(size_t uBytes) {
        if (m_dRate > 0) m_dTokens -= double(uBytes);
    }
    // When CanGrant will next hold (now when it does).
    int64_t GrantTimeNs(int64_t i64NowNs) const {
        if (CanGrant()) return i64NowNs;
        return i64NowNs + int64_t((std::min(cdMinGrantBytes, m_dBurst) - m_dTokens) * 1e9 / m_dRate) + 1;
    }

private:
    double m_dRate;
    double m_dBurst;
    double m_dTokens;
    int64_t m_i64LastNs;
};

// A byte offset in one direction of a connection and the time it is due.
struct CMark {
    uint64_t u64End;
    int64_t i64DueNs;
};

// One direction of one connection. Offsets count the bytes since the
// connection opened: acknowledged <= sent <= read, and read - acknowledged
// never exceeds the window. The bytes [sent, read) wait in a ring of the
// window's size at their offset modulo that size.
class CDirection {
public:
    explicit CDirection(size_t uWindow) : m_uWindow(uWindow) {}

    bool m_bSourceReadable = false;  // the sender may have bytes (or its end) to read
    bool m_bSourceEnded = false;     // the sender's end was read
    bool m_bTargetBlocked = false;   // the receiver took fewer bytes than offered
    bool m_bTargetShut = false;      // the sender's end was passed on

    size_t Room() const { return m_uWindow - size_t(m_u64Read - m_u64Acked); }
    size_t Unsent() const { return size_t(m_u64Read - m_u64Sent); }
    bool WantsToRead() const { return !m_bSourceEnded && Room() > 0; }
    // The sender's end was read; it reaches the receiver one delay later.
    void End(int64_t i64DueNs) {
        m_bSourceEnded = true;
        m_i64EndDueNs = i64DueNs;
    }
    bool EndIsDue(int64_t i64NowNs) const { return m_bSourceEnded && Unsent() == 0 && m_i64EndDueNs <= i64NowNs; }

    // Up to uMax bytes of free ring space as at most two slices; returns their count.
    size_t FreeSlices(size_t uMax, CIoSlice* pSlices) {
        if (!m_pRing) m_pRing.reset(new uint8_t[m_uWindow]);  // untouched pages cost no memory
        return Slices(m_u64Read, std::min(uMax, Room()), pSlices);
    }
    void Received(size_t uBytes, int64_t i64DueNs) {
        m_u64Read += uBytes;
        if (!m_Arrivals.empty() && m_Arrivals.back().i64DueNs == i64DueNs) m_Arrivals.back().u64End = m_u64Read;
        else m_Arrivals.push_back({m_u64Read, i64DueNs});
    }

    // The bytes due by now as at most two slices; returns their count and the bytes in *puBytes.
    size_t DueSlices(int64_t i64NowNs, CIoSlice* pSlices, size_t* puBytes) {
        uint64_t u64DueEnd = m_u64Sent;
        for (const CMark& m : m_Arrivals) {
            if (m.i64DueNs > i64NowNs) break;
            u64DueEnd = m.u64End;
        }
        *puBytes = size_t(u64DueEnd - m_u64Sent);
        return Slices(m_u64Sent, *puBytes, pSlices);
    }
    void Sent(size_t uBytes, int64_t i64AckNs) {
        m_u64Sent += uBytes;
        while (!m_Arrivals.empty() && m_Arrivals.front().u64End <= m_u64Sent) m_Arrivals.pop_front();
        if (!m_Acks.empty() && m_Acks.back().i64DueNs == i64AckNs) m_Acks.back().u64End = m_u64Sent;
        else m_Acks.push_back({m_u64Sent, i64AckNs});
    }
    void Acknowledge(int64_t i64NowNs) {
        while (!m_Acks.empty() && m_Acks.front().i64DueNs <= i64NowNs) {
            m_u64Acked = m_Acks.front().u64End;
            m_Acks.pop_front();
        }
    }

    // When the first unsent byte is due (LLONG_MAX: none waits).
    int64_t NextArrivalNs() const {
        for (const CMark& m : m_Arrivals)
            if (m.u64End > m_u64Sent) return m.i64DueNs;
        return LLONG_MAX;
    }
    int64_t NextAckNs() const { return m_Acks.empty() ? LLONG_MAX : m_Acks.front().i64DueNs; }
    // When the sender's end is to be passed on (LLONG_MAX: not yet, or done).
    int64_t EndDueNs() const {
        return m_bSourceEnded && !m_bTargetShut && Unsent() == 0 ? m_i64EndDueNs : LLONG_MAX;
    }

private:
    size_t Slices(uint64_t u64From, size_t uBytes, CIoSlice* pSlices) const {
        if (uBytes == 0) return 0;
        size_t uAt = size_t(u64From % m_uWindow);
        size_t uFirst = std::min(uBytes, m_uWindow - uAt);
        pSlices[0] = CIoSlice{m_pRing.get() + uAt, uFirst};
        if (uFirst == uBytes) return 1;
        pSlices[1] = CIoSlice{m_pRing.get(), uBytes - uFirst};
        return 2;
    }

    size_t m_uWindow;
    std::unique_ptr<uint8_t[]> m_pRing;
    uint64_t m_u64Read = 0;
    uint64_t m_u64Sent = 0;
    uint64_t m_u64Acked = 0;
    std::deque<CMark> m_Arrivals;  // end offset and delivery time of each receive
    std::deque<CMark> m_Acks;      // end offset and acknowledgement time of each send
    int64_t m_i64EndDueNs = 0;
};

// One socket of a connection as the poller knows it.
struct CEnd {
    common::CSocket socket;
    uint32_t uInterest = 0;
    bool bRegistered = false;
    bool bHungUp = false;  // reported failed or hung up: left out of the poller, tried directly
};

struct CConnection {
    CConnection(size_t uWindow) : up(uWindow), down(uWindow) {}
    CEnd client, server;
    CDirection up;    // client to server
    CDirection down;  // server to client
    bool bConnecting = true;
    bool bFailed = false;
};

struct CForward {
    uint16_t u16ListenPort = 0;
    uint16_t u16TargetPort = 0;
    common::CSocket listener;
};

struct CSettings {
    std::vector<CForward> forwards;
    double dDelayMs = 25;
    double dRateMbit = 200;
    size_t uWindow = size_t(4096) * 1024;
    std::string portsFile;
};

class CRelay {
public:
    explicit CRelay(CSettings& settings)
        : m_Settings(settings), m_i64DelayNs(int64_t(settings.dDelayMs * 1e6)),
          m_UpLink(settings.dRateMbit * 1e6 / 8), m_DownLink(settings.dRateMbit * 1e6 / 8),
          m_u32Loopback(common::CIPAddrPort::FromOctets(127, 0, 0, 1, 0).m_u32IPAddr) {}

    // Listens on every forward; false (with a message) on failure.
    bool Listen() {
        if (!m_Poller.IsValid()) return Fail("no readiness poller");
        std::string ports;
        for (size_t i = 0; i < m_Settings.forwards.size(); ++i) {
            CForward& f = m_Settings.forwards[i];
            uint16_t u16Bound = 0;
            f.listener = common::CSocket(platform::ListenTcp(m_u32Loopback, f.u16ListenPort, 128, &u16Bound));
            if (!f.listener || !platform::SetNonBlocking(f.listener.Get(), true) ||
                !m_Poller.Add(f.listener.Get(), platform::cuPollRead, cu64ListenerToken | i))
                return Fail("cannot listen on 127.0.0.1:" + std::to_string(f.u16ListenPort));
            f.u16ListenPort = u16Bound;
            std::printf("listening %u -> %u\n", unsigned(u16Bound), unsigned(f.u16TargetPort));
            ports += std::to_string(u16Bound) + "\n";
        }
        std::fflush(stdout);
        if (!m_Settings.portsFile.empty()) {
            // Written whole under another name first, so a reader never sees half of it.
            const std::string temporary = m_Settings.portsFile + ".tmp";
            std::FILE* pFile = std::fopen(temporary.c_str(), "w");
            if (!pFile || std::fputs(ports.c_str(), pFile) < 0 || std::fclose(pFile) != 0 ||
                std::rename(temporary.c_str(), m_Settings.portsFile.c_str()) != 0)
                return Fail("cannot write " + m_Settings.portsFile);
        }
        return true;
    }

    int Run() {
        g_pPoller = &m_Poller;
        platform::CPollEvent events[64];
        while (!g_bStop) {
            int n = m_Poller.Wait(events, 64, TimeoutMs(NowNs()));
            if (n < 0) {
                Fail("the poller failed");
                return 1;
            }
            for (int i = 0; i < n; ++i) Dispatch(events[i]);
            const int64_t i64Now = NowNs();
            m_UpLink.Refill(i64Now);
            m_DownLink.Refill(i64Now);
            ServiceAll(i64Now);
        }
        g_pPoller = nullptr;
        for (auto& [u64Id, pConnection] : m_Connections) Close(*pConnection, false);
        std::printf("relayed %llu bytes to clients, %llu bytes to servers, %llu connections\n",
                    static_cast<unsigned long long>(m_u64ToClients), static_cast<unsigned long long>(m_u64ToServers),
                    static_cast<unsigned long long>(m_u64Accepted));
        return 0;
    }

private:
    static bool Fail(const std::string& what) {
        std::fprintf(stderr, "LatencyRelay: %s (%s)\n", what.c_str(),
                     platform::SocketErrorText(platform::GetLastSocketError()));
        return false;
    }

    void Dispatch(const platform::CPollEvent& e) {
        if (e.u64Token & cu64ListenerToken) {
            AcceptAll(m_Settings.forwards[size_t(e.u64Token & ~cu64ListenerToken)]);
            return;
        }
        auto it = m_Connections.find(e.u64Token >> 1);
        if (it == m_Connections.end()) return;
        CEnd& end = (e.u64Token & 1) ? it->second->server : it->second->client;
        CDirection& source = (e.u64Token & 1) ? it->second->down : it->second->up;
        CDirection& target = (e.u64Token & 1) ? it->second->up : it->second->down;
        if (e.uEvents & platform::cuPollFailed) {
            // An error or a hang-up stays reported whatever the interest, so the
            // socket leaves the poller and is read and written directly from now
            // on: a failure then shows in that call, and a hang-up never blocks.
            end.bHungUp = true;
            Unregister(end);
        }
        if (e.uEvents & (platform::cuPollRead | platform::cuPollFailed)) source.m_bSourceReadable = true;
        if (e.uEvents & (platform::cuPollWrite | platform::cuPollFailed)) target.m_bTargetBlocked = false;
    }

    void AcceptAll(const CForward& forward) {
        for (;;) {
            common::CSocket client(platform::Accept(forward.listener.Get(), nullptr, nullptr));
            if (!client) return;  // nothing more to accept now (out of descriptors: tried again at once)
            auto pConnection = std::make_unique<CConnection>(m_Settings.uWindow);
            CConnection& c = *pConnection;
            c.client.socket = std::move(client);
            c.server.socket = common::CSocket(platform::CreateTcpSocket());
            platform::SetNonBlocking(c.client.socket.Get(), true);
            platform::SetNoDelay(c.client.socket.Get(), true);
            if (!c.server.socket || !platform::SetNonBlocking(c.server.socket.Get(), true)) continue;
            platform::SetNoDelay(c.server.socket.Get(), true);
            if (platform::Connect(c.server.socket.Get(), m_u32Loopback, forward.u16TargetPort) == 0)
                c.bConnecting = false;
            else if (platform::GetLastSocketError() != platform::cuWSAEWOULDBLOCK)
                continue;  // the client's socket closes: the target is not there
            ++m_u64Accepted;
            m_Connections.emplace(m_u64NextId++, std::move(pConnection));
        }
    }

    // Moves what can move on every connection; drops those that are done.
    void ServiceAll(int64_t i64Now) {
        if (m_Connections.empty()) return;
        // A different connection goes first each round, so none takes every token.
        auto first = m_Connections.upper_bound(m_u64LastFirst);
        if (first == m_Connections.end()) first = m_Connections.begin();
        m_u64LastFirst = first->first;
        std::vector<uint64_t> done;
        auto it = first;
        do {
            CConnection& c = *it->second;
            Service(it->first, c, i64Now);
            if (c.bFailed || (c.up.m_bTargetShut && c.down.m_bTargetShut)) done.push_back(it->first);
            if (++it == m_Connections.end()) it = m_Connections.begin();
        } while (it != first);
        for (uint64_t u64Id : done) {
            Close(*m_Connections[u64Id], m_Connections[u64Id]->bFailed);
            m_Connections.erase(u64Id);
        }
    }

    void Service(uint64_t u64Id, CConnection& c, int64_t i64Now) {
        if (c.bConnecting && !c.up.m_bTargetBlocked) {
            // The target's socket reported writable or failed: the connect has its outcome.
            platform::EConnectPoll outcome = platform::PollConnect(c.server.socket.Get(), 0);
            if (outcome == platform::EConnectPoll::eConnected) c.bConnecting = false;
            else if (outcome != platform::EConnectPoll::ePending) c.bFailed = true;
        }
        if (c.bConnecting) c.up.m_bTargetBlocked = true;  // nothing goes to the target before it is connected
        c.bFailed = c.bFailed || !Move(c.down, c.server, c.client, m_DownLink, m_u64ToClients, i64Now) ||
                    !Move(c.up, c.client, c.server, m_UpLink, m_u64ToServers, i64Now);
        if (c.bFailed) return;
        SetInterest(u64Id, c.server, 1, Interest(c.down, m_DownLink, c.up));
        SetInterest(u64Id, c.client, 0, Interest(c.up, m_UpLink, c.down));
    }

    // Passes on what is due, reads what the window and the link allow, and
    // passes the sender's end on once everything before it went out and the
    // end itself is due. False when a socket failed.
    bool Move(CDirection& d, CEnd& from, CEnd& to, CTokenBucket& link, uint64_t& u64Counter, int64_t i64Now) {
        d.Acknowledge(i64Now);
        if (!Flush(d, to, u64Counter, i64Now)) return false;
        if (d.m_bSourceReadable && d.WantsToRead() && link.CanGrant()) {
            CIoSlice slices[2];
            size_t uCount = d.FreeSlices(std::min(link.Available(), cuMaxReadBytes), slices);
            size_t uAsked = 0;
            for (size_t i = 0; i < uCount; ++i) uAsked += slices[i].uLength;
            long r = platform::ReceiveV(from.socket.Get(), slices, uCount);
            if (r > 0) {
                d.Received(size_t(r), i64Now + m_i64DelayNs);
                link.Take(size_t(r));
                if (size_t(r) < uAsked && !from.bHungUp) d.m_bSourceReadable = false;
            } else if (r == 0) {
                d.End(i64Now + m_i64DelayNs);
            } else if (platform::GetLastSocketError() == platform::cuWSAEWOULDBLOCK) {
                d.m_bSourceReadable = false;
            } else {
                return false;
            }
            if (m_i64DelayNs == 0 && !Flush(d, to, u64Counter, i64Now)) return false;
        }
        if (d.EndIsDue(i64Now) && !d.m_bTargetShut && !d.m_bTargetBlocked) {
            platform::Shutdown(to.socket.Get(), platform::eShutdownSend);
            d.m_bTargetShut = true;
        }
        return true;
    }

    // Sends the bytes that are due; false when the receiver's socket failed.
    bool Flush(CDirection& d, CEnd& to, uint64_t& u64Counter, int64_t i64Now) {
        if (d.m_bTargetBlocked) return true;
        CIoSlice slices[2];
        size_t uDue = 0;
        size_t uCount = d.DueSlices(i64Now, slices, &uDue);
        if (uDue == 0) return true;
        long r = platform::SendV(to.socket.Get(), slices, uCount);
        if (r < 0) {
            d.m_bTargetBlocked = true;
            return platform::GetLastSocketError() == platform::cuWSAEWOULDBLOCK;
        }
        d.Sent(size_t(r), i64Now + m_i64DelayNs);
        u64Counter += uint64_t(r);
        if (size_t(r) < uDue) d.m_bTargetBlocked = true;
        return true;
    }

    // What the poller should report for a socket: reads while its direction
    // can take them, writes while the other direction waits for room.
    static uint32_t Interest(const CDirection& source, const CTokenBucket& link, const CDirection& target) {
        uint32_t u = 0;
        if (source.WantsToRead() && link.CanGrant()) u |= platform::cuPollRead;
        if (target.m_bTargetBlocked && !target.m_bTargetShut) u |= platform::cuPollWrite;
        return u;
    }

    void SetInterest(uint64_t u64Id, CEnd& end, uint64_t u64Side, uint32_t uInterest) {
        if (end.bHungUp) return;
        const uint64_t u64Token = (u64Id << 1) | u64Side;
        if (!end.bRegistered) {
            end.bRegistered = m_Poller.Add(end.socket.Get(), uInterest, u64Token);
            end.uInterest = uInterest;
        } else if (end.uInterest != uInterest && m_Poller.Modify(end.socket.Get(), uInterest, u64Token)) {
            end.uInterest = uInterest;
        }
    }

    void Unregister(CEnd& end) {
        if (end.bRegistered) m_Poller.Remove(end.socket.Get());
        end.bRegistered = false;
    }

    // A failed connection is reset on both sides, as a broken path would
    // leave it; a finished one closes normally.
    void Close(CConnection& c, bool bReset) {
        for (CEnd* pEnd : {&c.client, &c.server}) {
            Unregister(*pEnd);
            if (bReset && pEnd->socket) platform::SetLingerAbort(pEnd->socket.Get());
            pEnd->socket.Close();
        }
    }

    // How long the poller may wait: until the next byte is due, the next
    // acknowledgement frees a full window, or the link has tokens for a
    // sender it held back; not at all while a sender can be read now.
    int TimeoutMs(int64_t i64Now) const {
        int64_t i64Next = LLONG_MAX;
        for (const auto& [u64Id, pConnection] : m_Connections) {
            const CConnection& c = *pConnection;
            for (auto [pDirection, pLink] : {std::pair{&c.up, &m_UpLink}, std::pair{&c.down, &m_DownLink}}) {
                const CDirection& d = *pDirection;
                if (!d.m_bTargetBlocked) i64Next = std::min({i64Next, d.NextArrivalNs(), d.EndDueNs()});
                if (!d.m_bSourceEnded && d.Room() == 0) i64Next = std::min(i64Next, d.NextAckNs());
                if (d.WantsToRead()) {
                    if (!pLink->CanGrant()) i64Next = std::min(i64Next, pLink->GrantTimeNs(i64Now));
                    else if (d.m_bSourceReadable) return 0;
                }
            }
        }
        if (i64Next == LLONG_MAX) return -1;
        if (i64Next <= i64Now) return 0;
        // Rounded up: waking early would only find nothing due yet.
        return int(std::min<int64_t>((i64Next - i64Now + 999999) / 1000000, INT_MAX));
    }

    CSettings& m_Settings;
    const int64_t m_i64DelayNs;
    CTokenBucket m_UpLink;
    CTokenBucket m_DownLink;
    const uint32_t m_u32Loopback;
    platform::CPoller m_Poller;
    std::map<uint64_t, std::unique_ptr<CConnection>> m_Connections;
    uint64_t m_u64NextId = 1;
    uint64_t m_u64LastFirst = 0;
    uint64_t m_u64ToClients = 0;
    uint64_t m_u64ToServers = 0;
    uint64_t m_u64Accepted = 0;
};

uint16_t ParsePort(const std::string& text) {
    size_t uUsed = 0;
    unsigned long u = std::stoul(text, &uUsed);
    if (uUsed != text.size() || u > 65535) throw std::invalid_argument("not a port: " + text);
    return uint16_t(u);
}

double ParseNonNegative(const std::string& text) {
    size_t uUsed = 0;
    double d = std::stod(text, &uUsed);
    if (uUsed != text.size() || !(d >= 0)) throw std::invalid_argument("not a number of at least 0: " + text);
    return d;
}

CSettings ParseArguments(int argc, char** argv) {
    CSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--forward") {
            CForward f;
            size_t uColon = value.find(':');
            f.u16TargetPort = ParsePort(uColon == std::string::npos ? value : value.substr(uColon + 1));
            if (uColon != std::string::npos) f.u16ListenPort = ParsePort(value.substr(0, uColon));
            if (f.u16TargetPort == 0) throw std::invalid_argument("target port 0 in --forward " + value);
            settings.forwards.push_back(std::move(f));
        } else if (option == "--delay-ms") {
            settings.dDelayMs = ParseNonNegative(value);
        } else if (option == "--rate-mbit") {
            settings.dRateMbit = ParseNonNegative(value);
        } else if (option == "--window-kib") {
            double d = ParseNonNegative(value);
            if (d < 64 || d > 1024 * 1024) throw std::invalid_argument("--window-kib is not 64 to 1048576: " + value);
            settings.uWindow = size_t(d) * 1024;
        } else if (option == "--ports-file") {
            settings.portsFile = value;
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (settings.forwards.empty()) throw std::invalid_argument("no --forward given");
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    CSettings settings;
    try {
        settings = ParseArguments(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "LatencyRelay: %s\nusage: LatencyRelay --forward [LISTEN:]TARGET ... [--delay-ms 25] "
                     "[--rate-mbit 200] [--window-kib 4096] [--ports-file FILE]\n",
                     e.what());
        return 2;
    }
    if (platform::SocketStartup() != 0) return 1;  // also keeps a closed peer from raising SIGPIPE
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);
    CRelay relay(settings);
    if (!relay.Listen()) return 1;
    return relay.Run();
}
