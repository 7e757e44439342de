// What every entry point that talks to the network does first: apply the
// network settings of the configuration and start the socket layer.
//
// The net layer does not read the configuration; this is where its settings
// come from (Korvo.cfg, whole numbers of seconds):
// - NetworkNoProgressTimeoutSeconds: the time a connect, send or receive may
//   make no progress before it fails as a network failure. 1 to 86400; when
//   it is missing, empty, 0 or anything else the default of 60 seconds
//   applies (0 does not mean "wait forever": no wait is endless).
// - NetworkConnectTimeoutSeconds: the time a connect may take before it fails
//   the same way (the no-progress timeout still applies when shorter), so a
//   silent server costs that long before the next one is tried. Default 10
//   when missing, empty, 0 or not a whole number; larger values than 120 are
//   taken as 120, since the systems' own connect attempts give up after about
//   two minutes (Linux) or 21 seconds (Windows) anyway.
#pragma once

#include <chrono>
#include <string>

namespace updater {

inline constexpr const char* cszNetworkNoProgressTimeoutKey = "NetworkNoProgressTimeoutSeconds";
inline constexpr unsigned cuMaxNetworkNoProgressTimeoutSeconds = 86400;
inline constexpr const char* cszNetworkConnectTimeoutKey = "NetworkConnectTimeoutSeconds";
inline constexpr unsigned cuMaxNetworkConnectTimeoutSeconds = 120;

// The timeouts a configuration value gives (the default for bad values).
std::chrono::milliseconds NetworkNoProgressTimeoutFromText(const std::string& value);
std::chrono::milliseconds NetworkConnectTimeoutFromText(const std::string& value);

// Reads the settings from the main configuration database and gives them to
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
