/*
 * Reads netd.cfg text into one TNetdApplication per App.<id> namespace and fills the defaults
 * wherever a value is missing or empty. The list is then sorted by id, so All returns it in
 * ascending order, and Find scans that same list.
 */
#include "publish/CNetdApplications.h"

#include <algorithm>

#include "config/CHierarchicalNamedArgs.h"
#include "server/NetdConfigValues.h"

namespace netd {

CNetdApplications::CNetdApplications(const std::string& configText) {
    common::CHierarchicalNamedArgs config;
    config.LoadText(configText);
    for (const auto& [space, args] : config.Spaces()) {
        if (space.rfind("App.", 0) != 0) continue;
        // A present but empty value counts as missing, so "Name=" still gives "App<id>".
        auto get = [&args = args](const char* name, const std::string& defaultValue) {
            const std::string* p = args.Find(name);
            return p && !p->empty() ? *p : defaultValue;
        };
        TNetdApplication app;
        // The id is the text after "App.", so "App.7" gives 7; text that is not a number throws.
        app.uId = ParseLenientConfigU32(space, space.substr(4));
        app.name = get("Name", "App" + std::to_string(app.uId));
        app.installDir = get("InstallDirName", app.name);
        app.uCurrentVersion = ParseLenientConfigU32(space + ".CurrentVersion", get("CurrentVersion", "0"));
        if (std::string beta = get("BetaVersion", ""); !beta.empty())
            app.betaVersion = ParseLenientConfigU32(space + ".BetaVersion", beta);
        // Depots is a comma list of "<id>[:mount]": "7,8:extras" mounts depot 7 in the install
        // directory and depot 8 in "extras".
        const std::string depots = get("Depots", std::to_string(app.uId));
        // The "<=" bound lets the piece after a trailing comma be looked at; it is empty and is
        // skipped, like those between ",,".
        for (size_t start = 0; start <= depots.size();) {
            size_t comma = depots.find(',', start);
            std::string one = depots.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            size_t colon = one.find(':');
            if (!one.empty())
                app.depots.push_back(TDepotMount{ParseLenientConfigU32(space + ".Depots", one.substr(0, colon)),
                                                 colon == std::string::npos ? "" : one.substr(colon + 1)});
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        m_Applications.push_back(std::move(app));
    }
    std::sort(m_Applications.begin(), m_Applications.end(),
              [](const TNetdApplication& a, const TNetdApplication& b) { return a.uId < b.uId; });
}

// A linear scan; the pointer stays valid as long as this object does.
const TNetdApplication* CNetdApplications::Find(uint32_t uId) const noexcept {
    for (const TNetdApplication& app : m_Applications)
        if (app.uId == uId) return &app;
    return nullptr;
}

}  // namespace netd
