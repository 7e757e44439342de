/*
 * Builds the Prometheus text exposition of one process from atomic counters and registered
 * sources. Per-role counters live in a name-keyed map behind a mutex; they are made on first
 * request and never removed, so a reference returned by Role stays valid and the event loop can
 * bump it without locking. Text writes the fixed families first. It snapshots the role map under
 * the lock, then runs the added sources with the lock released.
 */
#include "server/CNetdMetrics.h"

#include <chrono>
#include <cstdio>

namespace netd {
namespace {

// The order must follow ECloseReason, because Text indexes this array with the enum value.
const char* const cszCloseReasons[] = {"evicted", "idle_timeout", "request_deadline", "failed", "drain_cut"};
// The order must follow EBlockSource, for the same reason.
const char* const cszBlockSources[] = {"stored", "compressed", "raw"};

// Writes the # HELP and # TYPE header lines that must precede the samples of a family.
void Family(std::string& text, const char* pszName, const char* pszType, const char* pszHelp) {
    text += std::string("# HELP ") + pszName + " " + pszHelp + "\n# TYPE " + pszName + " " + pszType + "\n";
}

// An empty label string drops the braces: Sample(t, "x", "", 5) appends "x 5\n", and with labels
// "a=\"b\"" it appends "x{a=\"b\"} 5\n".
void Sample(std::string& text, const std::string& name, const std::string& labels, uint64_t u64Value) {
    text += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(u64Value) + "\n";
}

// Role names are escaped, so a quote or line feed in a name cannot break the exposition line.
std::string RoleLabel(const std::string& role) { return "role=\"" + MetricLabelValue(role) + "\""; }

}  // namespace

// For example, the input a"b\c becomes a\"b\\c, and a line feed becomes the two characters \n
// rather than a raw newline.
std::string MetricLabelValue(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            // Skips the raw character so the line feed never reaches the output.
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// The wall-clock time of construction, in seconds since the epoch as a double; this is the
// start-time gauge.
CNetdMetrics::CNetdMetrics()
    : m_dStartTime(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) {}

CRoleCounters& CNetdMetrics::Role(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Held by unique_ptr, so the counters keep their address when the map grows, and the returned
    // reference outlives the lock.
    std::unique_ptr<CRoleCounters>& p = m_Roles[name];
    if (!p) p = std::make_unique<CRoleCounters>();
    return *p;
}

void CNetdMetrics::AddSource(std::function<void(std::string& text)> source) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Sources.push_back(std::move(source));
}

std::string CNetdMetrics::Text() const {
    std::string text;
    char start[64];
    // Three decimals give millisecond resolution for the start time.
    std::snprintf(start, sizeof start, "%.3f", m_dStartTime);
    Family(text, "korvo_netd_start_time_seconds", "gauge", "When this korvo-netd process started, in seconds since 1970.");
    text += std::string("korvo_netd_start_time_seconds ") + start + "\n";
    Family(text, "korvo_netd_connections_open", "gauge", "Connections open now.");
    text += "korvo_netd_connections_open " + std::to_string(m_iOpen.load()) + "\n";

    // Sources are copied under the lock and called after it is released, so a slow source does not
    // block Role or AddSource, and a source may call them itself.
    std::vector<std::function<void(std::string&)>> sources;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        sources = m_Sources;
        // The role families are written under the lock because Role may insert into the map
        // concurrently.
        Family(text, "korvo_netd_connections_accepted_total", "counter", "Connections accepted, by role.");
        for (const auto& [role, p] : m_Roles) Sample(text, "korvo_netd_connections_accepted_total", RoleLabel(role), p->accepted);
        Family(text, "korvo_netd_requests_total", "counter", "Requests taken, by role and outcome.");
        for (const auto& [role, p] : m_Roles) {
            Sample(text, "korvo_netd_requests_total", RoleLabel(role) + ",outcome=\"answered\"", p->answered);
            Sample(text, "korvo_netd_requests_total", RoleLabel(role) + ",outcome=\"rejected\"", p->rejected);
        }
        Family(text, "korvo_netd_connections_closed_total", "counter",
               "Connections the server closed before their client did, by role and reason.");
        // Each role gets one sample for every reason, zeros included, so each series exists from
        // the role's first counter on.
        for (const auto& [role, p] : m_Roles)
            for (int i = 0; i < static_cast<int>(ECloseReason::eCount); ++i)
                Sample(text, "korvo_netd_connections_closed_total",
                       RoleLabel(role) + ",reason=\"" + cszCloseReasons[i] + "\"", p->closed[i]);
        Family(text, "korvo_netd_sent_bytes_total", "counter", "Reply bytes sent, by role.");
        for (const auto& [role, p] : m_Roles) Sample(text, "korvo_netd_sent_bytes_total", RoleLabel(role), p->sentBytes);
    }
    Family(text, "korvo_netd_file_blocks_total", "counter",
           "File blocks sent by the content servers, by where they came from: stored (block files), compressed "
           "(while serving) or raw.");
    for (int i = 0; i < static_cast<int>(EBlockSource::eCount); ++i)
        Sample(text, "korvo_netd_file_blocks_total", std::string("source=\"") + cszBlockSources[i] + "\"", m_FileBlocks[i]);
    // Each source writes into its own string, which is appended only if the source returns
    // normally; a source that throws halfway leaves no partial family.
    for (const auto& source : sources) {
        std::string more;
        try {
            source(more);
        } catch (const std::exception&) {
            continue;
        }
        text += more;
    }
    return text;
}

}  // namespace netd
