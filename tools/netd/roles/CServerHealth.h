// Health of the servers the directories hand out.
//
// The general directory checks the config servers and content-server
// directories it lists, the content-server directory the content servers and
// public content servers; each registers what it hands out when it starts in
// this process (Watch). CHealthChecker then checks every registered server,
// in rounds: a TCP connect to the announced endpoint and the kind's version
// handshake (u32 big-endian version; the first byte of the answer must be 1),
// each within HealthCheckTimeoutMs, all servers of a round at once; rounds
// every HealthCheckIntervalMs, each wait drawn between 0.8 and 1.2 times it so
// that directories on several machines do not check in step.
//
// A server is down after HealthCheckFailures checks in a row have failed and
// up again after one good check; it is up until checked. Each change of state
// is one request-log line: "health <ip>:<port> <kind> down: <reason> (<n>
// failed checks)" or "health <ip>:<port> <kind> up". The directories leave out
// servers that are down (KeepAnswering), except that a list is never emptied
// by health alone: when every candidate is down, all of them are handed out.
//
// CServerHealth is shared by the roles of a process (CNetdContext::Shared) and
// thread-safe; CHealthChecker runs the rounds on a thread of its own, and is
// made by serve after every role has started, destroyed before the context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/CIPAddrPort.h"

namespace netd {

class CNetdContext;
class CRequestLog;

// The servers of one kind a directory hands out, read at every round (the
// list is complete once every role is announced).
using HealthTargets = std::function<std::vector<common::CIPAddrPort>()>;

class CServerHealth {
public:
    // kind: "config", "csds", "content-server", "public-content".
    void Watch(const std::string& kind, uint32_t uProtocolVersion, HealthTargets targets);

    // False only for a server checked and found down.
    bool IsUp(const std::string& kind, const common::CIPAddrPort& endpoint) const;

    // The items whose endpoint is up, in order; all of them when none is.
    template <typename T, typename EndpointOf>
    std::vector<T> KeepAnswering(const std::string& kind, std::vector<T> items, EndpointOf endpointOf) const {
        std::vector<T> up;
        for (const T& item : items)
            if (IsUp(kind, endpointOf(item))) up.push_back(item);
        return up.empty() ? items : up;
    }

    // Called by the checker.
    struct CTarget {
        std::string kind;
        uint32_t uProtocolVersion = 0;
        common::CIPAddrPort endpoint;
    };
    bool Watching() const;
    // Every registered server, each (kind, endpoint) once.
    std::vector<CTarget> Targets() const;
    // Records one check (reason empty: it answered); returns the log line of a
    // change of state, or "" when the state stays.
    std::string Record(const CTarget& target, const std::string& failure, uint32_t uFailuresToDown);
    // The family korvo_netd_server_up{kind,endpoint} (1 up or not checked
    // yet, 0 down) of every server watched, for the metrics.
    void AppendMetrics(std::string& text) const;

private:
    struct CWatch {
        std::string kind;
        uint32_t uProtocolVersion;
        HealthTargets targets;
    };
    struct CState {
        uint32_t uFailures = 0;
        bool bDown = false;
    };
    mutable std::mutex m_Lock;
    std::vector<CWatch> m_Watches;
    std::map<std::pair<std::string, uint64_t>, CState> m_States;
};

struct CHealthSettings {
    uint32_t uIntervalMs = 5000;  // 0: no checks
    uint32_t uTimeoutMs = 2000;
    uint32_t uFailuresToDown = 2;

    // From netd.cfg (HealthCheckIntervalMs, HealthCheckTimeoutMs,
    // HealthCheckFailures). A network with faults turned on (--fault, or
    // Fault= for a server) misbehaves on purpose, so the checks are off
    // unless netd.cfg sets an interval. A timeout or failure count of 0
    // throws common::CRuntimeError naming the setting.
    static CHealthSettings FromConfig(const CNetdContext& context);
};

// One check of a server: "" when it accepted the handshake, else why not.
std::string CheckServerOnce(const common::CIPAddrPort& endpoint, uint32_t uProtocolVersion, uint32_t uTimeoutMs);

class CHealthChecker {
public:
    CHealthChecker(CServerHealth& health, CHealthSettings settings, CRequestLog& log);
    ~CHealthChecker();
    CHealthChecker(const CHealthChecker&) = delete;
    CHealthChecker& operator=(const CHealthChecker&) = delete;

    // Starts the rounds (the first at once) when checks are on and any role
    // of this process watches servers.
    void Start();
    // Ends the rounds (waits for the one under way); also done on destruction.
    void Stop();

private:
    void Run();
    void CheckRound();

    CServerHealth& m_Health;
    CHealthSettings m_Settings;
    CRequestLog& m_Log;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_bStop = false;
    std::thread m_Thread;
};

}  // namespace netd
