/*
 * Turns configuration text into the net layer's two timeouts and starts the socket layer.
 * ApplyNetworkSettings reads both keys and passes the parsed values on; CNetworkSession calls it
 * before SocketStartup and calls SocketCleanup when destroyed.
 */
#include "updater/CNetworkSession.h"

#include <algorithm>

#include "config/CMainConfigDatabase.h"
#include "core/CRuntimeError.h"
#include "net/CNoProgressTimer.h"
#include "platform/SocketStartup.h"

namespace updater {

namespace {

// Whole seconds written as decimal digits only; false for anything else (a
// sign, a blank, a unit, nothing). Past the cap the value stays above it
// however many digits follow.
bool ParseWholeSeconds(const std::string& value, unsigned long long uCap, unsigned long long* puSeconds) {
    if (value.empty()) return false;
    unsigned long long seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        // Accumulation stops once past the cap, so the value cannot overflow: with cap 120,
        // "99999" stops at 999.
        if (seconds <= uCap) seconds = seconds * 10 + unsigned(c - '0');
    }
    *puSeconds = seconds;
    return true;
}

std::string ConfigValue(const char* pszKey) {
    std::string value;
    // A missing key yields an empty string, which the parsers turn into the default.
    if (!common::GetMainConfigDatabase()->GetString(pszKey, &value)) value.clear();
    return value;
}

}  // namespace

std::chrono::milliseconds NetworkNoProgressTimeoutFromText(const std::string& value) {
    unsigned long long seconds = 0;
    // Above 86400 the no-progress timeout falls back to the default instead of being clamped.
    if (!ParseWholeSeconds(value, cuMaxNetworkNoProgressTimeoutSeconds, &seconds) || seconds == 0 ||
        seconds > cuMaxNetworkNoProgressTimeoutSeconds)
        return common::cDefaultNetworkNoProgressTimeout;
    return std::chrono::seconds(seconds);
}

std::chrono::milliseconds NetworkConnectTimeoutFromText(const std::string& value) {
    unsigned long long seconds = 0;
    if (!ParseWholeSeconds(value, cuMaxNetworkConnectTimeoutSeconds, &seconds) || seconds == 0)
        return common::cDefaultNetworkConnectTimeout;
    // The connect timeout is clamped instead: "500" gives 120 seconds.
    return std::chrono::seconds(std::min<unsigned long long>(seconds, cuMaxNetworkConnectTimeoutSeconds));
}

void ApplyNetworkSettings() {
    common::SetNetworkNoProgressTimeout(NetworkNoProgressTimeoutFromText(ConfigValue(cszNetworkNoProgressTimeoutKey)));
    common::SetNetworkConnectTimeout(NetworkConnectTimeoutFromText(ConfigValue(cszNetworkConnectTimeoutKey)));
}

// The settings are applied even when the socket layer then fails to start.
CNetworkSession::CNetworkSession() {
    ApplyNetworkSettings();
    if (platform::SocketStartup() != 0) throw common::CRuntimeError("WSAStartup failed", common::cStaticText);
}

CNetworkSession::~CNetworkSession() { platform::SocketCleanup(); }

}  // namespace updater
