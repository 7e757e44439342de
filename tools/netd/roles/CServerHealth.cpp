/*
 * Tracks which watched servers answer a version handshake, and runs the background checks. Roles
 * register watches with target lists; Targets merges them into one list without duplicates;
 * CHealthChecker's thread checks every target at once each round through CheckServerOnce and
 * passes the results to Record. Record counts consecutive failures per kind and endpoint and
 * switches the up or down state, returning a log line only on a change. IsUp and AppendMetrics
 * read that state, and an endpoint never recorded counts as up.
 */
#include "roles/CServerHealth.h"

#include <chrono>
#include <random>

#include "core/CRuntimeError.h"
#include "net/CSocket.h"
#include "platform/Socket.h"
#include "server/CNetdContext.h"
#include "server/CNetdMetrics.h"
#include "server/CRequestLog.h"
#include "server/NetdConfigValues.h"

namespace netd {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t EndpointKey(const common::CIPAddrPort& endpoint) {
    return (static_cast<uint64_t>(endpoint.m_u32IPAddr) << 16) | endpoint.m_u16Port;
}

std::string LastSocketErrorText() { return platform::SocketErrorText(platform::GetLastSocketError()); }

int MsLeft(Clock::time_point deadline) {
    // Clamped at 0, so a passed deadline gives a zero wait rather than a negative one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void CServerHealth::Watch(const std::string& kind, uint32_t uProtocolVersion, HealthTargets targets) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Watches.push_back({kind, uProtocolVersion, std::move(targets)});
}

bool CServerHealth::IsUp(const std::string& kind, const common::CIPAddrPort& endpoint) const {
    std::lock_guard<std::mutex> guard(m_Lock);
    auto it = m_States.find({kind, EndpointKey(endpoint)});
    // An endpoint with no state yet counts as up, so a server not yet checked is still handed out.
    return it == m_States.end() || !it->second.bDown;
}

bool CServerHealth::Watching() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return !m_Watches.empty();
}

std::vector<CServerHealth::CTarget> CServerHealth::Targets() const {
    std::vector<CWatch> watches;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Watches are copied under the lock and their target functions are called after it is
        // released, so m_Lock is not held while they run.
        watches = m_Watches;
    }
    std::vector<CTarget> targets;
    for (const CWatch& watch : watches)
        for (const common::CIPAddrPort& endpoint : watch.targets()) {
            bool bSeen = false;
            // A linear scan by kind and endpoint; the first watch that lists a target supplies the
            // protocol version it is checked with.
            for (const CTarget& t : targets) bSeen = bSeen || (t.kind == watch.kind && t.endpoint == endpoint);
            if (!bSeen) targets.push_back({watch.kind, watch.uProtocolVersion, endpoint});
        }
    return targets;
}

std::string CServerHealth::Record(const CTarget& target, const std::string& failure, uint32_t uFailuresToDown) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // operator[] makes a default state for an endpoint recorded for the first time.
    CState& state = m_States[{target.kind, EndpointKey(target.endpoint)}];
    const std::string prefix = "health " + target.endpoint.ToString() + " " + target.kind;
    // An empty failure text is a success: it resets the count and returns an "up" line only when
    // the server was down.
    if (failure.empty()) {
        state.uFailures = 0;
        if (!state.bDown) return "";
        state.bDown = false;
        return prefix + " up";
    }
    ++state.uFailures;
    // Down is reported once, by the check that reaches uFailuresToDown; e.g. with 3, failures 1
    // and 2 return nothing, the third returns the line, and later ones return nothing until a
    // success.
    if (state.bDown || state.uFailures < uFailuresToDown) return "";
    state.bDown = true;
    return prefix + " down: " + failure + " (" + std::to_string(state.uFailures) + " failed checks)";
}

void CServerHealth::AppendMetrics(std::string& text) const {
    const std::vector<CTarget> targets = Targets();
    // With no targets the metric family is left out entirely, its HELP and TYPE lines too.
    if (targets.empty()) return;
    text += "# HELP korvo_netd_server_up Health of the servers this process's directories hand out: 1 up (or not "
            "checked yet), 0 down.\n# TYPE korvo_netd_server_up gauge\n";
    for (const CTarget& t : targets)
        text += "korvo_netd_server_up{kind=\"" + MetricLabelValue(t.kind) + "\",endpoint=\"" + t.endpoint.ToString() +
                "\"} " + (IsUp(t.kind, t.endpoint) ? "1" : "0") + "\n";
}

CHealthSettings CHealthSettings::FromConfig(const CNetdContext& context) {
    CHealthSettings settings;
    // When the context has fault names or any config space sets Fault, the interval default
    // becomes 0, which Start takes as no checks; an explicit HealthCheckIntervalMs still overrides
    // it.
    bool bFaultsGiven = !context.FaultNames().empty();
    for (const auto& [space, args] : context.Config().Spaces()) bFaultsGiven = bFaultsGiven || args.Find("Fault");
    if (bFaultsGiven) settings.uIntervalMs = 0;
    settings.uIntervalMs = context.GetUnsigned("HealthCheckIntervalMs", settings.uIntervalMs);
    settings.uTimeoutMs = context.GetUnsigned("HealthCheckTimeoutMs", settings.uTimeoutMs);
    settings.uFailuresToDown = context.GetUnsigned("HealthCheckFailures", settings.uFailuresToDown);
    // Bounded so that a round's waits stay within an int of milliseconds.
    constexpr uint32_t cuMaxMs = 24u * 3600 * 1000;
    if (settings.uIntervalMs > cuMaxMs)
        throw common::CRuntimeError(context.Where("", "HealthCheckIntervalMs") + ": HealthCheckIntervalMs is above one day");
    if (settings.uTimeoutMs == 0 || settings.uTimeoutMs > cuMaxMs)
        throw common::CRuntimeError(context.Where("", "HealthCheckTimeoutMs") +
                                    ": HealthCheckTimeoutMs must be from 1 to 86400000");
    if (settings.uFailuresToDown == 0)
        throw common::CRuntimeError(context.Where("", "HealthCheckFailures") + ": HealthCheckFailures must be 1 or more");
    return settings;
}

std::string CheckServerOnce(const common::CIPAddrPort& endpoint, uint32_t uProtocolVersion, uint32_t uTimeoutMs) {
    // One deadline covers the whole check, but connect is given the full timeout, so the wait for
    // the answer only gets what connect left.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(uTimeoutMs);
    common::CSocket socket(platform::CreateTcpSocket());
    if (!socket) return "no socket: " + LastSocketErrorText();
    if (platform::ConnectWithTimeout(socket.Get(), endpoint.m_u32IPAddr, endpoint.m_u16Port,
                                     static_cast<int>(uTimeoutMs)) != 0)
        return "connect failed: " + LastSocketErrorText();
    // The protocol version goes out as four big-endian bytes; e.g. 7 is 00 00 00 07.
    const uint8_t version[4] = {static_cast<uint8_t>(uProtocolVersion >> 24), static_cast<uint8_t>(uProtocolVersion >> 16),
                                static_cast<uint8_t>(uProtocolVersion >> 8), static_cast<uint8_t>(uProtocolVersion)};
    // Four bytes into an empty send buffer: never waits.
    if (platform::Send(socket.Get(), version, sizeof version) != static_cast<long>(sizeof version))
        return "version handshake not sent: " + LastSocketErrorText();
    const int ready = platform::WaitReadable(socket.Get(), MsLeft(deadline));
    // 0 from WaitReadable is a timeout; a negative result skips the receive and is reported as a
    // failed handshake below.
    if (ready == 0) return "no answer to the version handshake within " + std::to_string(uTimeoutMs) + " ms";
    // The whole answer (some roles add bytes to the 1), so that the close
    // that follows is a graceful one, not a reset over unread bytes.
    uint8_t answer[64] = {};
    const long received = ready < 0 ? -1 : platform::Receive(socket.Get(), answer, sizeof answer);
    if (received < 0) return "version handshake failed: " + LastSocketErrorText();
    if (received == 0) return "closed the connection before answering the version handshake";
    // Any first byte other than 1 counts as a refused version.
    if (answer[0] != 1) return "answered the version handshake with " + std::to_string(answer[0]) + ", not 1";
    // Only the send side is shut down; the socket itself is closed when it leaves scope.
    platform::Shutdown(socket.Get(), platform::eShutdownSend);
    return "";
}

CHealthChecker::CHealthChecker(CServerHealth& health, CHealthSettings settings, CRequestLog& log)
    : m_Health(health), m_Settings(settings), m_Log(log) {}

// Stopping in the destructor joins the thread, so Run never outlives the checker it uses.
CHealthChecker::~CHealthChecker() { Stop(); }

void CHealthChecker::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // The flag is set under m_Lock, so Run cannot miss the notification between testing its
        // predicate and waiting.
        m_bStop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
}

void CHealthChecker::Start() {
    // No thread when the interval is 0, nothing is watched, or a thread already runs, so a second
    // Start does nothing.
    if (m_Settings.uIntervalMs == 0 || !m_Health.Watching() || m_Thread.joinable()) return;
    m_Thread = std::thread([this] { Run(); });
}

void CHealthChecker::Run() {
    std::mt19937 random(std::random_device{}());
    // Each wait is the interval times a factor from 0.8 to 1.2; e.g. 10000 ms waits 8000 to 12000
    // ms.
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    std::unique_lock<std::mutex> lock(m_Lock);
    while (!m_bStop) {
        // The lock is released for the round, so Stop can set the flag meanwhile and the predicate
        // wait then returns at once.
        lock.unlock();
        CheckRound();
        lock.lock();
        const auto wait = std::chrono::milliseconds(static_cast<int64_t>(m_Settings.uIntervalMs * jitter(random)));
        m_Wake.wait_for(lock, wait, [this] { return m_bStop; });
    }
}

void CHealthChecker::CheckRound() {
    const std::vector<CServerHealth::CTarget> targets = m_Health.Targets();
    // All at once: a silent server costs the round its timeout, not the
    // timeout times the number of servers.
    std::vector<std::string> failures(targets.size());
    std::vector<std::thread> checks;
    checks.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i)
        checks.emplace_back([&, i] {
            failures[i] = CheckServerOnce(targets[i].endpoint, targets[i].uProtocolVersion, m_Settings.uTimeoutMs);
        });
    for (std::thread& t : checks) t.join();
    // Results are recorded after every check has finished, in target order; a down line is logged
    // as a warning, an up line as info.
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::string line = m_Health.Record(targets[i], failures[i], m_Settings.uFailuresToDown);
        if (!line.empty()) m_Log.Write(failures[i].empty() ? ELogLevel::eInfo : ELogLevel::eWarn, line);
    }
}

}  // namespace netd
