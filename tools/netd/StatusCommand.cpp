/*
 * Reports on a running korvo-netd. It finds the metrics endpoint, either from --metrics or from
 * the "metrics" entry of the run directory's ports file. It fetches GET /metrics over HTTP/1.0 and
 * parses the exposition text into a map of families of labeled samples. It then prints an uptime
 * line, a per-role table, and optional lines for file blocks, checked servers and depots. Every
 * failure reaches the caller as common::CRuntimeError.
 */
#include "StatusCommand.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/CRuntimeError.h"
#include "core/HumanBytes.h"
#include "net/CSocket.h"
#include "platform/Socket.h"
#include "platform/SocketStartup.h"
#include "server/RoleAddress.h"
#include "time/CTime.h"

namespace netd {
namespace {

// One budget serves both the connect and the whole reply: the reply deadline is fixed once, so a
// slow trickle of data cannot stretch the wait past 5 s.
constexpr int ciTimeoutMs = 5000;

// The body of GET /metrics at endpoint; throws common::CRuntimeError saying why not.
std::string FetchMetrics(const common::CIPAddrPort& endpoint) {
    const std::string where = DottedText(endpoint);
    common::CSocket socket(platform::CreateTcpSocket());
    if (!socket || platform::ConnectWithTimeout(socket.Get(), endpoint.m_u32IPAddr, endpoint.m_u16Port, ciTimeoutMs) != 0)
        throw common::CRuntimeError("no korvo-netd metrics at " + where + ": " +
                                    platform::SocketErrorText(platform::GetLastSocketError()));
    // HTTP/1.0 makes the server close the connection after replying, which is how the loop below
    // knows the reply is complete (Receive returns 0).
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: " + where + "\r\n\r\n";
    if (platform::Send(socket.Get(), request.data(), request.size()) != static_cast<long>(request.size()))
        throw common::CRuntimeError("cannot ask " + where + " for its metrics");
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ciTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A zero or negative remaining time, or any WaitReadable result other than 1, counts as no
        // answer.
        if (left.count() <= 0 || platform::WaitReadable(socket.Get(), static_cast<int>(left.count())) != 1)
            throw common::CRuntimeError("no answer from " + where + " within 5 s");
        char buffer[65536];
        const long n = platform::Receive(socket.Get(), buffer, sizeof buffer);
        if (n < 0) throw common::CRuntimeError("the answer of " + where + " broke off");
        if (n == 0) break;
        reply.append(buffer, static_cast<size_t>(n));
        // The reply is capped at 64 MiB (64 << 20 = 67108864 bytes), checked after each append.
        if (reply.size() > (64u << 20)) throw common::CRuntimeError("the answer of " + where + " is too long");
    }
    // Only a 200 status line from HTTP/1.0 or 1.1 is accepted. The quoted status is cut at the
    // first carriage return and at 80 characters; with no carriage return, find yields npos and
    // the 80 limit applies.
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0 && reply.rfind("HTTP/1.0 200 ", 0) != 0)
        throw common::CRuntimeError(where + " did not answer as korvo-netd's metrics do: " +
                                    reply.substr(0, std::min<size_t>(reply.find('\r'), 80)));
    const size_t uBody = reply.find("\r\n\r\n");
    // A reply without a blank line after the headers yields an empty body, so Parse returns no
    // families and every figure prints as zero.
    return uBody == std::string::npos ? "" : reply.substr(uBody + 4);
}

struct CSample {
    std::map<std::string, std::string> labels;
    double dValue = 0;
};

// name -> samples, from the exposition text.
std::map<std::string, std::vector<CSample>> Parse(const std::string& text) {
    std::map<std::string, std::vector<CSample>> families;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Comment lines and blank lines are skipped, as are lines with no space or with a value
        // stod rejects.
        if (line.empty() || line[0] == '#') continue;
        const size_t uValue = line.rfind(' ');
        if (uValue == std::string::npos) continue;
        const size_t uBrace = line.find('{');
        // The name ends at the brace or at the value's space, whichever comes first, so unlabeled
        // lines work too.
        const std::string name = line.substr(0, std::min(uBrace, uValue));
        CSample sample;
        try {
            sample.dValue = std::stod(line.substr(uValue + 1));
        } catch (const std::exception&) {
            continue;
        }
        if (uBrace != std::string::npos && uBrace < uValue) {
            // key="value" pairs; values hold no '"' except escaped ones.
            size_t at = uBrace + 1;
            while (at < uValue) {
                const size_t uEq = line.find("=\"", at);
                if (uEq == std::string::npos) break;
                std::string value;
                size_t v = uEq + 2;
                for (; v < line.size() && line[v] != '"'; ++v) {
                    // The character after a backslash is kept literally, so an escaped quote does
                    // not end the value.
                    if (line[v] == '\\' && v + 1 < line.size()) ++v;
                    value += line[v];
                }
                sample.labels[line.substr(at, uEq - at)] = value;
                // This skips the closing quote and the following comma or brace, landing on the
                // next key.
                at = v + 2;  // past '"' and ',' or '}'
            }
        }
        // Repeated names append, so a family keeps its samples in text order.
        families[name].push_back(std::move(sample));
    }
    return families;
}

// The display switches to days at 86400 s. For example, 90061 s gives "1d 1h 01m" and 3725 s gives
// "1h 02m 05s".
std::string Age(double seconds) {
    const long s = static_cast<long>(seconds);
    char text[64];
    if (s >= 86400)
        std::snprintf(text, sizeof text, "%ldd %ldh %02ldm", s / 86400, s % 86400 / 3600, s % 3600 / 60);
    else
        std::snprintf(text, sizeof text, "%ldh %02ldm %02lds", s / 3600, s % 3600 / 60, s % 60);
    return text;
}

// Fractional seconds are dropped before formatting.
std::string UtcText(double seconds) { return BSL::CTime::FromUnixSeconds(static_cast<int64_t>(seconds)).ToString(); }

}  // namespace

// Returns 0 once the report is printed; nothing is printed if the metrics cannot be fetched.
int RunStatus(const std::string& root, std::string runDirectory, const std::string& metricsAddress) {
    if (platform::SocketStartup() != 0) throw common::CRuntimeError("socket start-up failed", common::cStaticText);
    common::CIPAddrPort endpoint;
    if (!metricsAddress.empty()) {
        endpoint = ParseConfigAddress("--metrics", metricsAddress, true);
        // Port 0 is refused because there is no ports file to look it up in.
        if (endpoint.m_u16Port == 0) throw common::CRuntimeError("--metrics needs a port: " + metricsAddress);
    } else {
        if (runDirectory.empty()) runDirectory = root + "/run";
        std::ifstream ports(runDirectory + "/ports");
        if (!ports)
            throw common::CRuntimeError("nothing serves " + root + ": no ports file in " + runDirectory);
        std::string name;
        unsigned port = 0;
        // Reads whitespace-separated name and port pairs and stops at the first malformed pair.
        // The last "metrics" entry wins.
        while (ports >> name >> port)
            if (name == "metrics") endpoint = common::CIPAddrPort::FromOctets(127, 0, 0, 1, static_cast<uint16_t>(port));
        if (endpoint.m_u16Port == 0)
            throw common::CRuntimeError("the korvo-netd serving " + root + " serves no metrics (MetricsAddress=none)");
    }
    const auto families = Parse(FetchMetrics(endpoint));
    // Yields the value of a family's first sample, or 0 when the family is absent or empty.
    auto one = [&](const std::string& name) {
        auto it = families.find(name);
        return it == families.end() || it->second.empty() ? 0.0 : it->second.front().dValue;
    };
    // The wall clock in seconds since the epoch, to match the start-time gauge it is subtracted
    // from.
    const double dNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("korvo-netd at %s: up %s, %.0f connections open\n", DottedText(endpoint).c_str(),
                Age(dNow - one("korvo_netd_start_time_seconds")).c_str(), one("korvo_netd_connections_open"));

    struct CRole {
        double accepted = 0, answered = 0, rejected = 0, closed = 0, sent = 0;
    };
    std::map<std::string, CRole> roles;
    // Sums every sample carrying a role label into that role's field, chosen by pointer to member.
    // With pszOutcome set, only samples whose outcome label equals it count. The map keeps the
    // table sorted by role name.
    auto add = [&](const std::string& family, double CRole::*pField, const char* pszOutcome = nullptr) {
        auto it = families.find(family);
        if (it == families.end()) return;
        for (const CSample& s : it->second) {
            auto role = s.labels.find("role");
            if (role == s.labels.end()) continue;
            if (pszOutcome) {
                auto outcome = s.labels.find("outcome");
                if (outcome == s.labels.end() || outcome->second != pszOutcome) continue;
            }
            roles[role->second].*pField += s.dValue;
        }
    };
    add("korvo_netd_connections_accepted_total", &CRole::accepted);
    add("korvo_netd_requests_total", &CRole::answered, "answered");
    add("korvo_netd_requests_total", &CRole::rejected, "rejected");
    add("korvo_netd_connections_closed_total", &CRole::closed);
    add("korvo_netd_sent_bytes_total", &CRole::sent);
    std::printf("%-20s %10s %10s %9s %8s %12s\n", "ROLE", "ACCEPTED", "ANSWERED", "REJECTED", "CLOSED", "SENT");
    for (const auto& [name, r] : roles)
        std::printf("%-20s %10.0f %10.0f %9.0f %8.0f %12s\n", name.c_str(), r.accepted, r.answered, r.rejected, r.closed,
                    common::HumanBytes(r.sent).c_str());
    // Prints one comma-joined line of source and block count, in sample order.
    if (auto it = families.find("korvo_netd_file_blocks_total"); it != families.end()) {
        std::string line;
        for (const CSample& s : it->second)
            line += (line.empty() ? "" : ", ") + s.labels.at("source") + " " + std::to_string(static_cast<uint64_t>(s.dValue));
        std::printf("file blocks sent: %s\n", line.c_str());
    }
    // Prints one line per checked server; a missing kind or endpoint label prints "?".
    if (auto it = families.find("korvo_netd_server_up"); it != families.end())
        for (const CSample& s : it->second)
            std::printf("checked: %s %s %s\n", s.labels.count("kind") ? s.labels.at("kind").c_str() : "?",
                        s.labels.count("endpoint") ? s.labels.at("endpoint").c_str() : "?",
                        s.dValue != 0 ? "up" : "DOWN");
    if (auto it = families.find("korvo_netd_depot_versions"); it != families.end())
        for (const CSample& s : it->second) {
            double dLast = 0;
            // The publish time is matched by an identical label set; when several match, the last
            // one wins, and an absent or zero time prints "never".
            if (auto last = families.find("korvo_netd_depot_last_publish_timestamp_seconds"); last != families.end())
                for (const CSample& l : last->second)
                    if (l.labels == s.labels) dLast = l.dValue;
            std::printf("depot %s: %.0f versions stored, last published %s\n",
                        s.labels.count("depot") ? s.labels.at("depot").c_str() : "?", s.dValue,
                        dLast > 0 ? UtcText(dLast).c_str() : "never");
        }
    return 0;
}

}  // namespace netd
