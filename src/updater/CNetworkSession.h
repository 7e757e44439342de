// What every entry point that talks to the network does first: apply the
// network settings of the configuration and start the socket layer.
//
// The net layer does not read the configuration; this is where its settings
// come from. Setting: NetworkNoProgressTimeoutSeconds (Korvo.cfg), the time a
// connect, send or receive may make no progress before it fails as a network
// failure. A whole number of seconds from 1 to 86400; when it is missing,
// empty, 0 or anything else the default of 60 seconds applies (0 does not
// mean "wait forever": no wait is endless).
#pragma once

#include <chrono>
#include <string>

namespace updater {

inline constexpr const char* cszNetworkNoProgressTimeoutKey = "NetworkNoProgressTimeoutSeconds";
inline constexpr unsigned cuMaxNetworkNoProgressTimeoutSeconds = 86400;

// The timeout a configuration value gives (the default for bad values).
std::chrono::milliseconds NetworkNoProgressTimeoutFromText(const std::string& value);

// Reads the setting from the main configuration database and gives it to
// the net layer. Throws what reading the configuration throws.
void ApplyNetworkSettings();

// Applies the settings, then starts the socket layer for the object's
// lifetime ("WSAStartup failed" when it cannot start).
class CNetworkSession {
public:
    CNetworkSession();
    ~CNetworkSession();
    CNetworkSession(const CNetworkSession&) = delete;
    CNetworkSession& operator=(const CNetworkSession&) = delete;
};

}  // namespace updater
