/*
 * Decides whether a setting name is one the library reads, and lists the pairs of a parsed
 * configuration that it does not read, each with its line and a suggested name. Known names are
 * the fixed list, the numbered-name patterns and the root names of the built-in default text,
 * gathered once by KnownNames. FindUnknownClientSettings walks every namespace through Spaces,
 * asks IsKnownClientSetting, takes lines from LineOf and sorts the results by line.
 */
#include "config/ClientSettingNames.h"

#include <algorithm>

#include "config/DefaultConfigText.h"
#include "config/SettingNameSuggestion.h"

namespace common {

namespace {

// Read by name from the root namespace; see the header for where each
// library defines its own.
const char* const cszKnownNames[] = {
    "NetworkNoProgressTimeoutSeconds",               // updater/CNetworkSession.h
    "NetworkConnectTimeoutSeconds",                  // updater/CNetworkSession.h
    "DownloadRateLimitBytesPerSecond",               // updater/app/UpdateSettings.h
    "UpdateRetryPauseSeconds",                       // updater/app/UpdateSettings.h
    "ContentSessionsPerDepot",                       // updater/app/UpdateSettings.h
    "ContentRequestsInFlight",                       // updater/app/UpdateSettings.h
    "BootStrapperInhibitCustomChecksum",             // updater/self/UpdateDriver.cpp
    "KorvoRootPublicKey",                            // discovery/ConfigServerCommands.h
    "GeneralDirectoryServer_FindServerIPAddrPorts",  // discovery/GeneralDirectoryServer.h
    "GeneralDirectoryServer_UseDNSFallbacks",        // discovery/GeneralDirectoryServer.h
    "SdkContentServerAdrs",                          // session/CTicketCache.h
    "PreferredContentServerIDs",                     // session/CTicketCache.h
    "ForceOfflineMode",                              // config/OfflineState.h
};

// Read as the prefix followed by a decimal number without leading zeros,
// from uFirst on.
struct CNumberedName {
    const char* pszPrefix;
    uint32_t uFirst;
};
// "KorvoRootPublicKey_2" is accepted but "KorvoRootPublicKey_1" is not, and
// "SpecifiedContentServerIdForAppId0" is accepted.
const CNumberedName cNumberedNames[] = {
    {"KorvoRootPublicKey_", 2},                // discovery/ConfigServerCommands.cpp
    {"SpecifiedContentServerIdForAppId", 0},   // session/CTicketCache.h
};

// Accepts only 1 to 10 decimal digits without a leading zero, with a value from uFirst to
// 4294967295: "07" fails, and so does "4294967296"; ten digits cannot overflow the 64-bit sum.
bool IsNumberFrom(const std::string& digits, uint32_t uFirst) {
    if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1)) return false;
    uint64_t u64Value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        u64Value = u64Value * 10 + static_cast<uint64_t>(c - '0');
    }
    return u64Value >= uFirst && u64Value <= 0xFFFFFFFFu;
}

// The plain names, the built-in default's included, for lookups and
// suggestions.
const std::vector<std::string>& KnownNames() {
    // Built once by a function-local static; a throw while loading the default text leaves it
    // unbuilt, so the next call tries again. The default's root names are stored without their
    // marker.
    static const std::vector<std::string> s_Names = [] {
        std::vector<std::string> names(std::begin(cszKnownNames), std::end(cszKnownNames));
        CHierarchicalNamedArgs defaults;
        defaults.LoadText(DefaultConfigText());
        if (const CNamedArgs* pRoot = defaults.Find(""))
            for (const auto& entry : pRoot->Entries())
                names.push_back(!entry.first.empty() && entry.first[0] == '!' ? entry.first.substr(1) : entry.first);
        return names;
    }();
    return s_Names;
}

std::string WithoutMarker(const std::string& name) { return !name.empty() && name[0] == '!' ? name.substr(1) : name; }

}  // namespace

bool IsKnownClientSetting(const std::string& nameSpace, const std::string& name) {
    // Only root names are read, so any name in another namespace is unknown, however it is
    // spelled.
    if (!nameSpace.empty()) return false;
    const std::string bare = WithoutMarker(name);
    const std::vector<std::string>& names = KnownNames();
    if (std::find(names.begin(), names.end(), bare) != names.end()) return true;
    for (const CNumberedName& numbered : cNumberedNames) {
        const std::string prefix = numbered.pszPrefix;
        // rfind at position 0 tests whether bare starts with the prefix; the rest must then be a
        // valid number from uFirst.
        if (bare.rfind(prefix, 0) == 0 && IsNumberFrom(bare.substr(prefix.size()), numbered.uFirst)) return true;
    }
    return false;
}

std::vector<CUnknownSetting> FindUnknownClientSettings(const CHierarchicalNamedArgs& config) {
    std::vector<CUnknownSetting> unknown;
    for (const auto& [nameSpace, args] : config.Spaces())
        for (const auto& entry : args.Entries()) {
            if (IsKnownClientSetting(nameSpace, entry.first)) continue;
            CUnknownSetting setting;
            // 0 when the pair did not come from LoadText or LoadStream.
            setting.uLine = config.LineOf(nameSpace, entry.first);
            setting.nameSpace = nameSpace;
            setting.name = entry.first;
            const std::string bare = WithoutMarker(entry.first);
            // Only the root is read: the same name there is the nearest.
            const std::vector<std::string>& names = KnownNames();
            if (!nameSpace.empty() && std::find(names.begin(), names.end(), bare) != names.end())
                setting.suggestion = bare;
            else
                setting.suggestion = NearestSettingName(bare, names);
            unknown.push_back(std::move(setting));
        }
    std::stable_sort(unknown.begin(), unknown.end(),
                     [](const CUnknownSetting& a, const CUnknownSetting& b) { return a.uLine < b.uLine; });
    return unknown;
}

}  // namespace common
