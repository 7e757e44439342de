/*
 * Renders the outputs of app list and depot list. The text forms write a fixed header, then one
 * tab-separated line per entry. The JSON forms build a single array by hand and start each object
 * on its own line. To find its current and beta versions, each depot of an application is looked
 * up again in the same CNetdApplications. Every missing value becomes "-" in text and null in
 * JSON.
 */
#include "publish/Listings.h"

#include "core/JsonText.h"
#include "core/RelativeName.h"

namespace netd {

namespace {

// A list of values joined by commas.
template <class T, class F>
std::string Joined(const std::vector<T>& items, F text) {
    // The comma test assumes each item's text is non-empty, which holds because every caller here
    // returns a number, "-" or an object. An empty vector yields "" and three items yield "a,b,c".
    std::string joined;
    for (const T& item : items) joined += (joined.empty() ? "" : ",") + text(item);
    return joined;
}

std::string JsonNumber(const std::optional<uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
}

}  // namespace

std::string AppListText(const CNetdApplications& applications) {
    std::string text = "APP\tNAME\tINSTALL_DIR\tDEPOTS\tCURRENT\tBETA\n";
    for (const TNetdApplication& app : applications.All()) {
        const std::string depots = Joined(app.depots, [](const TDepotMount& depot) {
            // A depot without a mount is written as its bare id: 301 with mount data/maps gives
            // "301:data/maps", and 302 with none gives "302".
            return std::to_string(depot.uDepotId) + (depot.mount.empty() ? "" : ":" + common::PrintableName(depot.mount));
        });
        const std::string current = Joined(app.depots, [&](const TDepotMount& depot) {
            // A depot id that is not itself described as an application gives "-". This keeps each
            // column aligned with the DEPOTS order.
            const TNetdApplication* pDepot = applications.Find(depot.uDepotId);
            return pDepot ? std::to_string(pDepot->uCurrentVersion) : std::string("-");
        });
        const std::string beta = Joined(app.depots, [&](const TDepotMount& depot) {
            const TNetdApplication* pDepot = applications.Find(depot.uDepotId);
            return pDepot && pDepot->betaVersion ? std::to_string(*pDepot->betaVersion) : std::string("-");
        });
        text += std::to_string(app.uId) + "\t" + common::PrintableName(app.name) + "\t" +
                common::PrintableName(app.installDir) + "\t" + depots + "\t" + current + "\t" + beta + "\n";
    }
    return text;
}

std::string AppListJson(const CNetdApplications& applications) {
    std::string json = "[";
    for (const TNetdApplication& app : applications.All()) {
        // A size of 1 means only "[" has been written, so the first object gets no leading comma.
        // An empty list still ends as "[", a line feed, "]" and a line feed.
        json += json.size() == 1 ? "\n" : ",\n";
        json += "{\"id\":" + std::to_string(app.uId) + ",\"name\":" + common::JsonString(app.name) +
                ",\"install_dir\":" + common::JsonString(app.installDir) + ",\"depots\":[";
        json += Joined(app.depots, [&](const TDepotMount& depot) {
            const TNetdApplication* pDepot = applications.Find(depot.uDepotId);
            std::optional<uint64_t> current, beta;
            if (pDepot) current = pDepot->uCurrentVersion;
            if (pDepot && pDepot->betaVersion) beta = *pDepot->betaVersion;
            return "{\"id\":" + std::to_string(depot.uDepotId) + ",\"mount\":" + common::JsonString(depot.mount) +
                   ",\"current\":" + JsonNumber(current) + ",\"beta\":" + JsonNumber(beta) + "}";
        });
        json += "]}";
    }
    return json + "\n]\n";
}

std::string DepotListText(const TDepotListing& listing) {
    std::string text = "VERSION\tSTATE\tFILES\tBYTES\tPUBLISHED\n";
    for (const TStoredVersion& version : listing.versions) {
        std::string state = version.bCurrent ? "current" : "";
        // Both flags give "current,beta". Neither flag leaves state empty, and it is then printed
        // as "-".
        if (version.bBeta) state += state.empty() ? "beta" : ",beta";
        text += std::to_string(version.uVersion) + "\t" + (state.empty() ? "-" : state) + "\t" +
                (version.files ? std::to_string(*version.files) : "-") + "\t" +
                (version.bytes ? std::to_string(*version.bytes) : "-") + "\t" +
                (version.published.empty() ? "-" : version.published) + "\n";
    }
    return text;
}

std::string DepotListJson(const TDepotListing& listing) {
    std::string json = "[";
    for (const TStoredVersion& version : listing.versions) {
        json += json.size() == 1 ? "\n" : ",\n";
        std::optional<uint64_t> files;
        if (version.files) files = *version.files;
        json += "{\"version\":" + std::to_string(version.uVersion) +
                ",\"current\":" + (version.bCurrent ? "true" : "false") + ",\"beta\":" +
                (version.bBeta ? "true" : "false") + ",\"files\":" + JsonNumber(files) +
                ",\"bytes\":" + JsonNumber(version.bytes) + ",\"published\":" +
                (version.published.empty() ? std::string("null") : common::JsonString(version.published)) + "}";
    }
    return json + "\n]\n";
}

}  // namespace netd
