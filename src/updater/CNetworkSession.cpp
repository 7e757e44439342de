#include "updater/CNetworkSession.h"

#include "config/CMainConfigDatabase.h"
#include "core/CRuntimeError.h"
#include "net/CNoProgressTimer.h"
#include "platform/SocketStartup.h"

namespace updater {

std::chrono::milliseconds NetworkNoProgressTimeoutFromText(const std::string& value) {
    unsigned long long seconds = 0;
    bool bValid = !value.empty() && value.size() <= 10;
    for (char c : value) {
        if (c < '0' || c > '9') {
            bValid = false;
            break;
        }
        seconds = seconds * 10 + unsigned(c - '0');
    }
    if (!bValid || seconds == 0 || seconds > cuMaxNetworkNoProgressTimeoutSeconds)
        return common::cDefaultNetworkNoProgressTimeout;
    return std::chrono::seconds(seconds);
}

void ApplyNetworkSettings() {
    std::string value;
    if (!common::GetMainConfigDatabase()->GetString(cszNetworkNoProgressTimeoutKey, &value)) value.clear();
    common::SetNetworkNoProgressTimeout(NetworkNoProgressTimeoutFromText(value));
}

CNetworkSession::CNetworkSession() {
    ApplyNetworkSettings();
    if (platform::SocketStartup() != 0) throw common::CRuntimeError("WSAStartup failed", common::cStaticText);
}

CNetworkSession::~CNetworkSession() { platform::SocketCleanup(); }

}  // namespace updater
