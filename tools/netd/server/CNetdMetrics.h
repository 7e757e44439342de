// The metrics of one korvo-netd process, in the Prometheus text format
// (version 0.0.4), served over HTTP by the metrics role (MetricsRole.h):
//
//   korvo_netd_start_time_seconds                      gauge
//   korvo_netd_connections_open                        gauge
//   korvo_netd_connections_accepted_total{role}        counter
//   korvo_netd_requests_total{role,outcome}            counter, outcome answered | rejected
//   korvo_netd_connections_closed_total{role,reason}   counter, reason evicted | idle_timeout |
//                                                      request_deadline | failed | drain_cut
//   korvo_netd_sent_bytes_total{role}                  counter
//   korvo_netd_file_blocks_total{source}               counter, source stored | compressed | raw
//
// and what other parts add through AddSource (the health of the servers the
// directories check, what the root stores). The counters of a role are made
// when the role starts listening and live as long as the metrics; each is an
// atomic, so the event loop counts without a lock. One per process
// (CNetdContext::Shared). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace netd {

enum class ECloseReason { eEvicted, eIdleTimeout, eRequestDeadline, eFailed, eDrainCut, eCount };
enum class EBlockSource { eStored, eCompressed, eRaw, eCount };

struct CRoleCounters {
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> sentBytes{0};
    std::atomic<uint64_t> closed[static_cast<int>(ECloseReason::eCount)] = {};
};

// Escapes a label value (backslash, double quote, line feed).
std::string MetricLabelValue(const std::string& value);

class CNetdMetrics {
public:
    CNetdMetrics();

    // The counters of a role (made on first use).
    CRoleCounters& Role(const std::string& name);
    void AddOpenConnections(int64_t iDelta) noexcept { m_iOpen.fetch_add(iDelta); }
    void AddFileBlocks(EBlockSource eSource, uint64_t u64Blocks) noexcept {
        m_FileBlocks[static_cast<int>(eSource)].fetch_add(u64Blocks);
    }
    // A source of further families: appends whole families (with # HELP and
    // # TYPE lines) to the text. Called on every scrape, on the metrics
    // role's thread; what it throws leaves its families out.
    void AddSource(std::function<void(std::string& text)> source);

    // The whole exposition text.
    std::string Text() const;

private:
    const double m_dStartTime;
    mutable std::mutex m_Lock;
    std::map<std::string, std::unique_ptr<CRoleCounters>> m_Roles;
    std::vector<std::function<void(std::string&)>> m_Sources;
    std::atomic<int64_t> m_iOpen{0};
    std::atomic<uint64_t> m_FileBlocks[static_cast<int>(EBlockSource::eCount)] = {};
};

}  // namespace netd
