// Helpers of the tests of the network no-progress and connect timeouts: a
// short timeout for the length of a test, peers that go silent after
// accepting or in the middle of a reply, and the checks that an operation
// failed as a timed-out network operation in time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/CNetworkException.h"
#include "net/CNoProgressTimer.h"

namespace korvotest {

// Short enough for quick tests, long enough that a loaded machine does not
// miss a byte that is on its way.
inline constexpr std::chrono::milliseconds cShortNoProgressTimeout{300};
// The machine is shared: an operation may end late, never early.
inline constexpr std::chrono::milliseconds cTimeoutMargin{5000};

// Sets the process-wide timeout for one scope and restores the previous.
class CScopedNoProgressTimeout {
public:
    explicit CScopedNoProgressTimeout(std::chrono::milliseconds timeout = cShortNoProgressTimeout)
        : m_Previous(common::GetNetworkNoProgressTimeout()) {
        common::SetNetworkNoProgressTimeout(timeout);
    }
    ~CScopedNoProgressTimeout() { common::SetNetworkNoProgressTimeout(m_Previous); }
    CScopedNoProgressTimeout(const CScopedNoProgressTimeout&) = delete;
    CScopedNoProgressTimeout& operator=(const CScopedNoProgressTimeout&) = delete;

private:
    std::chrono::milliseconds m_Previous;
};

// Sets the process-wide connect timeout for one scope and restores the
// previous.
class CScopedConnectTimeout {
public:
    explicit CScopedConnectTimeout(std::chrono::milliseconds timeout) : m_Previous(common::GetNetworkConnectTimeout()) {
        common::SetNetworkConnectTimeout(timeout);
    }
    ~CScopedConnectTimeout() { common::SetNetworkConnectTimeout(m_Previous); }
    CScopedConnectTimeout(const CScopedConnectTimeout&) = delete;
    CScopedConnectTimeout& operator=(const CScopedConnectTimeout&) = delete;

private:
    std::chrono::milliseconds m_Previous;
};

// The connect timeout of the connect tests, and the bound their operations
// must end well within: far below the default no-progress timeout of 60 s, so
// an operation that ends within it was ended by the connect timeout.
inline constexpr std::chrono::milliseconds cShortConnectTimeout{1000};
inline constexpr std::chrono::milliseconds cConnectTimeoutBound{30000};

// How a scripted peer behaves after accepting: the bytes it sends (one send
// each) before it holds the connection open in silence.
struct CStallCase {
    const char* pszName;
    std::vector<std::string> pieces;
};

// Silent after accept, and stalled after the given start of a reply.
inline std::vector<CStallCase> StallCases(const std::string& replyStart) {
    return {{"silent after accept", {}}, {"stalled in the middle of the reply", {replyStart}}};
}

// Runs op, which must fail as a network failure with WinSock 10060
// "Connection timed out". Returns the exception's text ("" when it did not)
// and how long op ran.
inline std::string RunExpectingTimeOut(const std::function<void()>& op, std::chrono::steady_clock::duration* pElapsed) {
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    try {
        op();
        ADD_FAILURE() << "the operation did not fail";
    } catch (const common::CNetworkException& e) {
        text = e.what();
        EXPECT_EQ(e.GetErrorCode(), 10060u) << text;
        EXPECT_NE(text.find(", WinSock Error 10060 \"Connection timed out\""), std::string::npos) << text;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a network failure: " << e.what();
    }
    *pElapsed = std::chrono::steady_clock::now() - start;
    return text;
}

// The failure no sooner than the short no-progress timeout and within it
// plus the margin.
inline std::string ExpectTimesOut(const std::function<void()>& op) {
    std::chrono::steady_clock::duration elapsed{};
    std::string text = RunExpectingTimeOut(op, &elapsed);
    if (text.empty()) return text;
    EXPECT_GE(elapsed, cShortNoProgressTimeout - std::chrono::milliseconds(20)) << text;
    EXPECT_LT(elapsed, cShortNoProgressTimeout + cTimeoutMargin) << text;
    return text;
}

// For the connect tests: the failure within cConnectTimeoutBound.
inline std::string ExpectConnectTimesOut(const std::function<void()>& op) {
    std::chrono::steady_clock::duration elapsed{};
    std::string text = RunExpectingTimeOut(op, &elapsed);
    EXPECT_LT(elapsed, cConnectTimeoutBound) << text;
    return text;
}

}  // namespace korvotest
