// Settings of application updates, read from the main configuration (and,
// for what a host may choose per run, from the environment):
//
//   DownloadRateLimitBytesPerSecond (Korvo.cfg)  average download rate of an
//       update, bytes per second; 0 or missing: unlimited.
//   KORVO_DOWNLOAD_RATE_LIMIT (environment)      the same, winning over the
//       configuration (korvo update --limit-rate sets it).
//   UpdateRetryPauseSeconds (Korvo.cfg)           pause before a depot is tried
//       again when no content server was available; default 30, at most 3600.
//   KORVO_UPDATE_FORCE_CHECK (environment)        "1": the update checks every
//       existing file against the signed checksums (korvo verify sets it).
//   ContentSessionsPerDepot (Korvo.cfg)           content-server sessions that
//       download different files of a depot at once; default 2, 1 to 32.
//   ContentRequestsInFlight (Korvo.cfg)           file-block requests a session
//       keeps out ahead of the pieces written; default 32, 1 to 64. Both 1:
//       one request at a time on one connection.
//
// A value that is not a whole decimal number in range gives the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "install/CDepotDownloader.h"

namespace updater {

inline constexpr const char* cszDownloadRateLimitKey = "DownloadRateLimitBytesPerSecond";
inline constexpr const char* cszDownloadRateLimitEnvironment = "KORVO_DOWNLOAD_RATE_LIMIT";
inline constexpr const char* cszRetryPauseKey = "UpdateRetryPauseSeconds";
inline constexpr const char* cszForceCheckEnvironment = "KORVO_UPDATE_FORCE_CHECK";
inline constexpr const char* cszSessionsPerDepotKey = "ContentSessionsPerDepot";
inline constexpr const char* cszRequestsInFlightKey = "ContentRequestsInFlight";
inline constexpr unsigned cuDefaultRetryPauseSeconds = 30;
inline constexpr unsigned cuMaxRetryPauseSeconds = 3600;

struct CUpdateSettings {
    uint64_t u64RateLimitBytesPerSecond = 0;
    std::chrono::seconds retryPause{cuDefaultRetryPauseSeconds};
    bool bForceCheck = false;
    Varn::CTransferOptions transfer;
};

// A whole decimal number of at most 19 digits, or false.
bool ParseDecimalSetting(const std::string& text, uint64_t& value);

// Reads the settings above. Throws what reading the configuration throws.
CUpdateSettings ReadUpdateSettings();

}  // namespace updater
