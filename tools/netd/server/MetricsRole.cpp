/*
 * Serves a minimal HTTP/1.x endpoint for the process metrics. The role makes one CMetricsSession
 * per connection, which waits for the whole request head, checks the request line, queues one
 * answer with its log line and closes. Role and sessions keep a reference to the CNetdMetrics,
 * which must outlive them. The body is read from it anew for each request.
 */
#include "server/MetricsRole.h"

#include <cstring>
#include <string_view>

#include "net/CNetworkException.h"

namespace netd {
namespace {

// Limit on the head, including its closing blank line. A longer head, or one that has no blank
// line within this limit, gets a 400.
constexpr size_t cuMaxHead = 8 * 1024;

std::vector<uint8_t> Answer(const std::string& status, const std::string& contentType, const std::string& body,
                            bool bHead) {
    // Content-Length is the body's size even for HEAD, which omits the body but reports the length
    // GET would send.
    std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!bHead) text += body;
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The answer, its log line (a scrape every few seconds is debug), then close.
void Finish(CReplyQueue& reply, std::vector<uint8_t> answer, std::string log, ELogLevel eLevel) {
    // Every path through Consume ends here, so each connection gets exactly one answer, one log
    // line and a close.
    reply.Add(std::move(answer));
    reply.Log(std::move(log), eLevel);
    reply.Close();
}

class CMetricsSession : public ISession {
public:
    explicit CMetricsSession(const CNetdMetrics& metrics) : m_Metrics(metrics) {}

    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        const std::string_view input(reinterpret_cast<const char*>(pData), uSize);
        const size_t uEnd = input.find("\r\n\r\n");
        if (uEnd == std::string_view::npos) {
            // Waits for more bytes while at most 8 KiB lack the blank line. Past that it answers
            // 400 and takes all bytes received.
            if (uSize <= cuMaxHead) return 0;
            Finish(reply, Answer("400 Bad Request", "text/plain", "request head too long\n", false),
                   "rejected: request head above 8 KiB", ELogLevel::eWarn);
            return uSize;
        }
        const std::string_view line = input.substr(0, input.find("\r\n"));
        const size_t uSpace1 = line.find(' ');
        // A missing first space carries over as npos, so both malformed cases fail the next check.
        const size_t uSpace2 = uSpace1 == std::string_view::npos ? uSpace1 : line.find(' ', uSpace1 + 1);
        // The version must be exactly eight characters after the second space. In "GET /metrics
        // HTTP/1.1", uSpace2 is 12 and the line is 21 = 12 + 9 long, while "HTTP/1.10" or trailing
        // text fails. A complete head above the limit also gets this 400.
        if (uEnd + 4 > cuMaxHead || uSpace2 == std::string_view::npos || line.substr(uSpace2 + 1, 7) != "HTTP/1." ||
            line.size() != uSpace2 + 9) {
            Finish(reply, Answer("400 Bad Request", "text/plain", "not an HTTP/1.x request\n", false),
                   "rejected: not an HTTP/1.x request", ELogLevel::eWarn);
            return uEnd + 4;
        }
        const std::string method(line.substr(0, uSpace1));
        std::string target(line.substr(uSpace1 + 1, uSpace2 - uSpace1 - 1));
        const size_t uQuery = target.find('?');
        // The query is dropped, so "/metrics?x=1" is served as /metrics.
        const std::string path = target.substr(0, uQuery);
        const bool bHead = method == "HEAD";
        // The method is peer text of any length, so the log keeps at most 16 of its characters
        // plus "...".
        const std::string logged = method.size() <= 16 ? method : method.substr(0, 16) + "...";
        if (method != "GET" && !bHead) {
            // A 405 always carries its body, since HEAD never reaches this branch.
            Finish(reply, Answer("405 Method Not Allowed", "text/plain", "GET or HEAD only\n", false),
                   logged + " status=405", ELogLevel::eInfo);
        } else if (path != "/metrics") {
            Finish(reply, Answer("404 Not Found", "text/plain", "the metrics are at /metrics\n", bHead),
                   logged + " status=404", ELogLevel::eInfo);
        } else {
            Finish(reply, Answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", m_Metrics.Text(), bHead),
                   logged + " /metrics status=200", ELogLevel::eDebug);
        }
        // Only the head is taken; bytes after the blank line are not consumed.
        return uEnd + 4;
    }

private:
    const CNetdMetrics& m_Metrics;
};

class CMetricsRole : public IRole {
public:
    CMetricsRole(const CNetdMetrics& metrics, CRoleAddress address) : m_Metrics(metrics), m_Address(std::move(address)) {}
    std::string Name() const override { return "metrics"; }
    CRoleAddress Address() const override { return m_Address; }
    // The metrics role is part of no network description.
    bool Described() const override { return false; }
    std::unique_ptr<ISession> NewSession() override { return std::make_unique<CMetricsSession>(m_Metrics); }

private:
    const CNetdMetrics& m_Metrics;
    CRoleAddress m_Address;
};

}  // namespace

std::unique_ptr<IRole> MakeMetricsRole(const CNetdMetrics& metrics, CRoleAddress address) {
    return std::make_unique<CMetricsRole>(metrics, std::move(address));
}

}  // namespace netd
