/*
 * Reads the update settings from the main configuration and the environment, parsing every number
 * with ParseDecimalSetting; a value that fails to parse or falls outside its range leaves the
 * default from CUpdateSettings.
 */
#include "updater/app/UpdateSettings.h"

#include <cstdlib>

#include "config/CMainConfigDatabase.h"

namespace updater {

bool ParseDecimalSetting(const std::string& text, uint64_t& value) {
    // At most 19 digits keeps any accepted number at or below 9999999999999999999, which fits in
    // uint64_t, so the accumulation below cannot overflow.
    if (text.empty() || text.size() > 19) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + uint64_t(c - '0');
    }
    value = result;
    return true;
}

CUpdateSettings ReadUpdateSettings() {
    CUpdateSettings settings;
    auto config = common::GetMainConfigDatabase();
    std::string text;
    uint64_t value = 0;
    if (config->GetString(cszDownloadRateLimitKey, &text) && ParseDecimalSetting(text, value))
        settings.u64RateLimitBytesPerSecond = value;
    // Read after the configuration, so a valid environment value overrides it.
    if (const char* pszLimit = std::getenv(cszDownloadRateLimitEnvironment); pszLimit != nullptr)
        if (ParseDecimalSetting(pszLimit, value)) settings.u64RateLimitBytesPerSecond = value;
    // A whole number of the configuration within [uMin, uMax].
    auto ranged = [&](const char* pszKey, uint64_t uMin, uint64_t uMax) {
        // The range check runs only after a successful parse, so a number out of range is not
        // applied.
        return config->GetString(pszKey, &text) && ParseDecimalSetting(text, value) && value >= uMin && value <= uMax;
    };
    if (ranged(cszRetryPauseKey, 0, cuMaxRetryPauseSeconds)) settings.retryPause = std::chrono::seconds(value);
    if (ranged(cszSessionsPerDepotKey, 1, Varn::cuMaxSessionsPerDepot)) settings.transfer.uSessions = uint32_t(value);
    if (ranged(cszRequestsInFlightKey, 1, Varn::cuMaxRequestsInFlight))
        settings.transfer.uRequestsInFlight = uint32_t(value);
    const char* pszForce = std::getenv(cszForceCheckEnvironment);
    // Only exactly "1" turns the check on; "true" or "01" do not.
    settings.bForceCheck = pszForce != nullptr && std::string(pszForce) == "1";
    return settings;
}

}  // namespace updater
