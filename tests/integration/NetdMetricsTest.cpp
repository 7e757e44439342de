// korvo-netd's metrics endpoint as Prometheus and an operator see it: the
// text passes promtool, a known update moves the counters by what it
// carried, bad requests get an HTTP error and nothing breaks, and a real
// Prometheus server scrapes it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "NetdProcess.h"
#include "RawClient.h"
#include "net/CSocket.h"
#include "platform/Socket.h"
#include "platform/SocketStartup.h"

using netdtest::CNetdProcess;
using netdtest::Quote;
using runupdatetest::CBytes;
using runupdatetest::CRawClient;

namespace {

// What an HTTP/1.0 GET of target on 127.0.0.1:port returns (head and body).
std::string HttpGet(uint16_t u16Port, const std::string& target) {
    CRawClient client(u16Port);
    // HTTP/1.0 asks for no kept-alive connection, so the whole reply can be read until the server
    // closes.
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    client.Send(CBytes(request.begin(), request.end()));
    const CBytes reply = client.ReadUntilClosed(20000);
    return std::string(reply.begin(), reply.end());
}

std::string Body(const std::string& reply) {
    // With no blank line ending the head the body is ""; otherwise it starts 4 bytes past the CRLF
    // CRLF.
    const size_t uAt = reply.find("\r\n\r\n");
    return uAt == std::string::npos ? "" : reply.substr(uAt + 4);
}

// Every sample of the exposition text: "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Blank lines and "# HELP"/"# TYPE" lines carry no sample.
        if (line.empty() || line[0] == '#') continue;
        // The value is split off at the last space, so spaces inside label values stay in the key;
        // for example, `korvo_netd_requests_total{role="cs-1",outcome="answered"} 12` maps that
        // key to 12.
        const size_t uSpace = line.rfind(' ');
        samples[line.substr(0, uSpace)] = std::stod(line.substr(uSpace + 1));
    }
    return samples;
}

double Sum(const std::map<std::string, double>& samples, const std::string& prefix) {
    double d = 0;
    for (const auto& [name, value] : samples)
        if (name.rfind(prefix, 0) == 0) d += value;
    return d;
}

uint16_t FreePort() {
    uint16_t u16Port = 0;
    // Listening on port 0 lets the system choose a port; the socket closes when `held` goes out of
    // scope, so the port is returned unused.
    common::CSocket held(platform::ListenTcp(common::CIPAddrPort::FromOctets(127, 0, 0, 1, 0).m_u32IPAddr, 0, 1, &u16Port));
    return u16Port;
}

class NetdMetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SocketStartup();
        m_Root = m_Dir / "root";
        netdtest::MakeNetworkRoot(m_Root, 7);
        korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "tree") + " " + Quote(m_Dir / "run") + " " +
                              Quote(m_Dir / "client"));
        // 3 + 1 + 1 blocks of 32 KiB.
        korvotest::WriteFile(m_Dir / "tree/a.bin", korvotest::RandomBytes(70000, 1));
        korvotest::WriteFile(m_Dir / "tree/b.bin", korvotest::RandomBytes(100, 2));
        korvotest::WriteFile(m_Dir / "tree/c.bin", korvotest::RandomBytes(32768, 3));
        netdtest::Netd("app create " + Quote(m_Root) + " 300 Game --depot 301");
        netdtest::Netd("depot publish " + Quote(m_Root) + " 301 " + Quote(m_Dir / "tree"));
    }
    // Pairs with the SocketStartup in SetUp.
    void TearDown() override { platform::SocketCleanup(); }

    void Update(const CNetdProcess& netd, const std::string& folder) {
        std::string output;
        ASSERT_EQ(netdtest::RunKorvo(m_Dir / "client", netd.ClientConfigPath(), "update 300 " + Quote(m_Dir / folder),
                                     &output),
                  0)
            << output;
    }

    korvotest::CTempDir m_Dir;
    std::string m_Root;
};

TEST_F(NetdMetricsTest, PromtoolAcceptsTheTextAndAnUpdateMovesTheCountersByWhatItCarried) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const uint16_t u16Metrics = netd.Endpoint("metrics").m_u16Port;
    const std::string reply = HttpGet(u16Metrics, "/metrics");
    // ASSERT stops here because the samples below depend on a 200 reply.
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    // The counters are read before the update, so the checks below measure only what the update
    // moved.
    const std::map<std::string, double> before = Samples(Body(reply));

    Update(netd, "game");
    const std::string after = Body(HttpGet(u16Metrics, "/metrics"));
    korvotest::WriteFile(m_Dir / "metrics.txt", after);
    std::string lint;
    // promtool reads the text from standard input; 2>&1 puts its complaints into lint for the
    // failure message.
    EXPECT_EQ(korvotest::RunCommand("promtool check metrics < " + Quote(m_Dir / "metrics.txt") + " 2>&1", &lint), 0)
        << lint << after;
    const std::map<std::string, double> samples = Samples(after);

    // The depot's five blocks; random bytes do not compress, so they go raw.
    EXPECT_EQ(Sum(samples, "korvo_netd_file_blocks_total") - Sum(before, "korvo_netd_file_blocks_total"), 5) << after;
    EXPECT_EQ(samples.at("korvo_netd_file_blocks_total{source=\"raw\"}"), 5) << after;
    const double dSent = samples.at("korvo_netd_sent_bytes_total{role=\"cs-1\"}") -
                         before.at("korvo_netd_sent_bytes_total{role=\"cs-1\"}");
    // 70000 + 100 + 32768 = 102868 bytes of file data; less 4096 gives a floor of 98772 bytes sent
    // by cs-1.
    EXPECT_GT(dSent, 70000 + 100 + 32768 - 4096) << "compressed random data does not shrink";
    EXPECT_GT(samples.at("korvo_netd_requests_total{role=\"cs-1\",outcome=\"answered\"}"),
              before.at("korvo_netd_requests_total{role=\"cs-1\",outcome=\"answered\"}") + 3);
    EXPECT_EQ(samples.at("korvo_netd_requests_total{role=\"cs-1\",outcome=\"rejected\"}"), 0);
    // The connection that fetched this text counts as open.
    EXPECT_GE(samples.at("korvo_netd_connections_open"), 1) << "the scrape itself";
    EXPECT_EQ(samples.at("korvo_netd_depot_versions{depot=\"301\"}"), 1);
    // Only checks that a real Unix time in seconds was stored, not zero.
    EXPECT_GT(samples.at("korvo_netd_depot_last_publish_timestamp_seconds{depot=\"301\"}"), 1.7e9);
    // The content-server gauge is keyed by cs-1's endpoint as text.
    EXPECT_EQ(samples.at("korvo_netd_server_up{kind=\"content-server\",endpoint=\"" +
                         netd.Endpoint("cs-1").ToString() + "\"}"),
              1);
}

// Bad requests: an HTTP error, the connection closed, the server serving on.
TEST_F(NetdMetricsTest, BadRequestsGetAnHttpErrorAndServiceGoesOn) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const uint16_t u16Metrics = netd.Endpoint("metrics").m_u16Port;
    struct CCase {
        const char* pszName;
        std::string request;
        std::string status;
    };
    const std::vector<CCase> cases = {
        {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"head above 8 KiB", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"another path", "GET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CRawClient client(u16Metrics);
        client.Send(CBytes(c.request.begin(), c.request.end()));
        const CBytes reply = client.ReadUntilClosed();
        EXPECT_EQ(std::string(reply.begin(), reply.end()).rfind(c.status, 0), 0u)
            << std::string(reply.begin(), reply.end());
        EXPECT_TRUE(client.ClosedByServer());
    }
    // Of the five cases, three are logged by the metrics role as "rejected: ".
    EXPECT_EQ(netd.CountLogLines("metrics", "rejected: "), 3) << netd.Log();
    // After all the bad requests, a scrape and an update still succeed.
    EXPECT_EQ(HttpGet(u16Metrics, "/metrics").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    Update(netd, "game");
}

// korvo-netd status reads the running server's metrics; with nothing
// serving it says so in one line.
TEST_F(NetdMetricsTest, StatusShowsTheRolesOfTheRunningServer) {
    std::string output;
    {
        CNetdProcess netd(m_Root, m_Dir / "run");
        Update(netd, "game");
        ASSERT_EQ(netdtest::RunNetd({"status", m_Root, "--run-dir", m_Dir / "run"}, &output), 0) << output;
        EXPECT_NE(output.find("ROLE "), std::string::npos) << output;
        // cs-1's row: two numbers, two zero columns, then a size in B or KiB; the second number is
        // captured into m[2].
        const std::regex cs(R"(\ncs-1 +(\d+) +(\d+) +0 +0 +[0-9.]+ (B|KiB)\n)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(output, m, cs)) << output;
        EXPECT_GE(std::stoi(m[2]), 4) << output;
        EXPECT_NE(output.find("file blocks sent: stored 0, compressed 0, raw 5\n"), std::string::npos) << output;
        // Only the start of the printed time is matched.
        EXPECT_NE(output.find("depot 301: 1 versions stored, last published 20"), std::string::npos) << output;
        netd.Signal("TERM");
        ASSERT_EQ(netd.WaitForExit(), 0);
    }
    // Once the server has stopped, status exits with 1 and reports the missing ports file.
    EXPECT_EQ(netdtest::RunNetd({"status", m_Root, "--run-dir", m_Dir / "run"}, &output), 1);
    EXPECT_EQ(output, "korvo-netd: nothing serves " + m_Root + ": no ports file in " + (m_Dir / "run") + "\n");
}

// A real Prometheus server scrapes korvo-netd: its up is 1, and the file
// blocks counter it stores moves after an update.
TEST_F(NetdMetricsTest, PrometheusScrapesItAndSeesAnUpdate) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const uint16_t u16Prometheus = FreePort();
    korvotest::WriteFile(m_Dir / "prometheus.yml",
                         "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                         "  - job_name: korvo-netd\n    static_configs:\n      - targets: ['" +
                             netd.Endpoint("metrics").ToString() + "']\n");
    korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "tsdb"));
    std::string pid;
    // "& echo $!" runs Prometheus in the background and writes its process id into pid.
    korvotest::RunCommand("prometheus --config.file=" + Quote(m_Dir / "prometheus.yml") + " --storage.tsdb.path=" +
                              Quote(m_Dir / "tsdb") + " --web.listen-address=127.0.0.1:" +
                              std::to_string(u16Prometheus) + " > " + Quote(m_Dir / "prometheus.out") +
                              " 2>&1 & echo $!",
                          &pid);
    // Its destructor kills Prometheus when the test ends, even if an ASSERT returned early;
    // 2>/dev/null hides the error if the process is already gone.
    struct CKill {
        std::string pid;
        ~CKill() { korvotest::RunCommand("kill -KILL " + pid + " 2>/dev/null"); }
    } kill{pid.substr(0, pid.find('\n'))};

    // The value of the first sample of a query's answer ("" while none).
    auto query = [&](const std::string& expression) -> std::string {
        std::string reply;
        try {
            reply = Body(HttpGet(u16Prometheus, "/api/v1/query?query=" + expression));
        } catch (const std::exception&) {
            // Connection errors are caught and turned into "", so the polling below keeps trying.
            return "";  // not listening yet
        }
        // Picks the string value from an instant-query result of the form "value":[time,"v"].
        static const std::regex value(R"re("value":\[[0-9.]+,"([^"]*)"\])re");
        std::smatch m;
        return std::regex_search(reply, m, value) ? m[1].str() : "";
    };
    auto waitFor = [&](const std::string& expression, const std::function<bool(const std::string&)>& ok) {
        // 300 tries at 100 ms apart give up after about 30 seconds and return "".
        for (int i = 0; i < 300; ++i) {
            const std::string v = query(expression);
            if (!v.empty() && ok(v)) return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string();
    };
    EXPECT_EQ(waitFor("up", [](const std::string& v) { return v == "1"; }), "1")
        << korvotest::ReadFile(m_Dir / "prometheus.out");
    const std::string blocks = "sum(korvo_netd_file_blocks_total)";
    // Any first value is accepted; before an update it must be "0".
    EXPECT_EQ(waitFor(blocks, [](const std::string&) { return true; }), "0");
    Update(netd, "game");
    // Waits until the scraped sum moves from zero, then expects the depot's five blocks.
    EXPECT_EQ(waitFor(blocks, [](const std::string& v) { return v != "0"; }), "5");
}

}  // namespace
