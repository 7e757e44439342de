/*
 * Carries out the depot list, set-current, set-beta and prune commands for one depot of a network
 * root. Each method rereads netd.cfg through CNetdConfigFile and the stored versions through
 * CContentStorage, so the object keeps only the root and the depot id between calls. SetCurrent
 * and SetBeta follow one order: check the config and the chosen version, edit the config in memory
 * and Check it, add the chosen version's missing purge lists, and Save only when the text changed.
 * Prune works out its kept and removed split and the freed bytes first, returns there on a dry
 * run, and otherwise renames each removed folder aside before deleting it.
 */
#include "publish/CDepotManager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "core/CRuntimeError.h"
#include "platform/FileSystem.h"
#include "publish/CContentStorage.h"
#include "publish/CNetdApplications.h"
#include "publish/CNetdConfigFile.h"
#include "publish/PurgeLists.h"
#include "server/WholeFiles.h"
#include "time/CTime.h"

namespace netd {

namespace fs = std::filesystem;

namespace {

// Prefix of a version folder that Prune has renamed aside. It starts with a dot and is not a
// decimal number, so StoredVersions never counts it as a version, and the next Prune finds
// leftovers by it.
constexpr const char* cszPrunedPrefix = ".pruned-";

// Joins the versions with ", " in the given order, so {3, 5, 8} gives "3, 5, 8". An empty vector
// gives an empty string, and every caller checks for emptiness before using the result.
std::string VersionList(const std::vector<uint32_t>& versions) {
    std::string text;
    for (uint32_t uVersion : versions) text += (text.empty() ? "" : ", ") + std::to_string(uVersion);
    return text;
}

// What netd.cfg announces for the depot: uCurrent 0 means no current version, and an empty beta
// means no beta.
struct CAnnounced {
    uint32_t uCurrent = 0;
    std::optional<uint32_t> beta;
};

// Parses the whole config text again on each call. A depot that the parsed applications do not
// hold yields the defaults: current 0 and no beta.
CAnnounced AnnouncedVersions(const CNetdConfigFile& config, uint32_t uDepotId) {
    CNetdApplications applications(config.Text());
    const TNetdApplication* pDepot = applications.Find(uDepotId);
    if (pDepot == nullptr) return {};  // "App.<id>" without any setting: nothing announced
    return {pDepot->uCurrentVersion, pDepot->betaVersion};
}

// Converts the file clock to the system clock, truncates to whole seconds since the Unix epoch and
// formats the result through CTime. This gives the published string of a listing.
std::string IsoUtcTime(const fs::file_time_type& time) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(time).time_since_epoch());
    return BSL::CTime::FromUnixSeconds(seconds.count()).ToString();
}

// The size of every file whose every hard link lies below the folders (what
// removing them all frees). Files are told apart by their inode number: the
// folders are those of one depot, on one file system.
uint64_t BytesFreedByRemoving(const std::vector<std::string>& folders) {
    // One entry per inode: its size, its link count as the file system reports it, and how many of
    // those links the walk met below the folders.
    struct CInode {
        uint64_t u64Size = 0;
        uintmax_t uLinks = 0;
        uintmax_t uSeen = 0;
    };
    std::map<uint64_t, CInode> inodes;
    for (const std::string& folder : folders) {
        std::error_code ec;
        // An error from the iterator or from an entry query ends the loop, and the check after it
        // throws. A folder that cannot be listed fails the whole count instead of being left out.
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Symlinks are skipped even when they point at a regular file, so only files stored
            // inside the folders are counted.
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            std::optional<platform::CFileStamp> stamp = platform::FileStamp(it->path().string());
            uintmax_t uLinks = it->hard_link_count(ec);
            uintmax_t uSize = it->file_size(ec);
            // A file whose stamp, link count or size cannot be read fails the count rather than
            // being quietly left out of the total.
            if (!stamp || ec) throw common::CRuntimeError("Cannot read " + it->path().string());
            CInode& inode = inodes[stamp->uId];
            inode.u64Size = uSize;
            inode.uLinks = uLinks;
            ++inode.uSeen;
        }
        if (ec) throw common::CRuntimeError("Cannot list " + folder + " (" + ec.message() + ")");
    }
    uint64_t u64Freed = 0;
    // A file counts only when the walk met every one of its links. A file linked from one removed
    // and one kept version has uLinks 2 and uSeen 1, so it frees nothing. Linked from two removed
    // versions, it has 2 and 2 and its size counts once.
    for (const auto& [uId, inode] : inodes)
        if (inode.uSeen >= inode.uLinks) u64Freed += inode.u64Size;
    return u64Freed;
}

}  // namespace

// Construction fails when netd.cfg is missing or lacks the depot, so the methods start from a
// known depot. Each command method still reloads the config and checks the depot again.
CDepotManager::CDepotManager(std::string rootDirectory, uint32_t uDepotId)
    : m_Root(std::move(rootDirectory)), m_uDepotId(uDepotId) {
    CNetdConfigFile::OfNetworkRoot(m_Root).RequireDepot(m_uDepotId);
}

// Marks each stored version against the announced current and beta versions. A version whose
// manifest cannot be read stays in the listing, with files and bytes empty and problem holding the
// exception text.
TDepotListing CDepotManager::List() const {
    const CNetdConfigFile config = CNetdConfigFile::OfNetworkRoot(m_Root);
    const CAnnounced announced = AnnouncedVersions(config, m_uDepotId);
    TDepotListing listing;
    listing.uCurrentVersion = announced.uCurrent;
    listing.betaVersion = announced.beta;
    CContentStorage storage(m_Root);
    for (uint32_t uVersion : storage.StoredVersions(m_uDepotId)) {
        TStoredVersion version;
        version.uVersion = uVersion;
        version.bCurrent = uVersion == announced.uCurrent;
        version.bBeta = announced.beta == uVersion;
        const std::string manifestPath = storage.ManifestPath(m_uDepotId, uVersion);
        try {
            std::unique_ptr<Varn::CManifestBin> pManifest = ReadStoredManifest(manifestPath);
            uint32_t uFiles = 0;
            uint64_t u64Bytes = 0;
            // Node 0 is skipped. Nodes for which IsSizeContinuation holds are not entries of their
            // own, and directories are passed over, so files and bytes cover files only.
            for (uint32_t u = 1; u < pManifest->GetNodeCount(); ++u) {
                if (pManifest->IsSizeContinuation(u)) continue;
                Varn::CManifestIterator it = pManifest->GetIterator(u);
                if (!it.IsFile()) continue;
                ++uFiles;
                u64Bytes += it.GetSize();
            }
            version.files = uFiles;
            version.bytes = u64Bytes;
        } catch (const std::exception& e) {
            version.problem = e.what();
        }
        // When the manifest's modification time cannot be read, published stays empty and no error
        // is raised.
        std::error_code ec;
        fs::file_time_type modified = fs::last_write_time(manifestPath, ec);
        if (!ec) version.published = IsoUtcTime(modified);
        listing.versions.push_back(std::move(version));
    }
    return listing;
}

// Returns every stored version, ascending, after checking that uVersion is among them. The error
// lists the stored versions, for example "stored versions: 3, 5, 8", or says that none is stored.
std::vector<uint32_t> CDepotManager::StoredVersionsIncluding(uint32_t uVersion) const {
    std::vector<uint32_t> stored = CContentStorage(m_Root).StoredVersions(m_uDepotId);
    if (std::find(stored.begin(), stored.end(), uVersion) == stored.end())
        throw common::CRuntimeError("Version " + std::to_string(uVersion) + " of depot " + std::to_string(m_uDepotId) +
                                    " is not stored; " +
                                    (stored.empty() ? std::string("no version is stored")
                                                    : "stored versions: " + VersionList(stored)));
    return stored;
}

// Returns the other stored versions, in the order of stored, for which uVersion had no purge list,
// after writing those lists. Both older and newer versions count, so a client moving down to
// uVersion can also get a list.
std::vector<uint32_t> CDepotManager::AddMissingPurgeLists(uint32_t uVersion, const std::vector<uint32_t>& stored) const {
    CContentStorage storage(m_Root);
    std::vector<uint32_t> missing;
    for (uint32_t uOther : stored)
        if (uOther != uVersion && !platform::FileExists(storage.PurgeListPath(m_uDepotId, uVersion, uOther)))
            missing.push_back(uOther);
    if (missing.empty()) return missing;
    // Every list is made before the first is written: a manifest that cannot
    // be read stops the command with nothing written.
    const std::set<uint32_t> versionFiles = FileIdsOf(*ReadStoredManifest(storage.ManifestPath(m_uDepotId, uVersion)));
    std::vector<std::vector<uint8_t>> lists;
    for (uint32_t uOther : missing)
        lists.push_back(PurgeListBytes(FileIdsOf(*ReadStoredManifest(storage.ManifestPath(m_uDepotId, uOther))),
                                       versionFiles));
    // The purge folder is created when it is absent, and only after every list has been built in
    // memory.
    const std::string purgeFolder = storage.VersionDirectory(m_uDepotId, uVersion) + "/purge";
    if (!platform::CreateDirectories(purgeFolder)) throw common::CRuntimeError("Cannot create " + purgeFolder);
    for (size_t i = 0; i < missing.size(); ++i) {
        const std::string path = storage.PurgeListPath(m_uDepotId, uVersion, missing[i]);
        WriteFileAtomically(path, std::string(lists[i].begin(), lists[i].end()));
        platform::SetPermissions(path, 0444);  // as everything publish stores: the servers only read it
    }
    return missing;
}

// Nothing is written until the edited config passes Check. The purge lists are written next, and
// netd.cfg is saved last. A failure while writing purge lists therefore leaves netd.cfg as it was.
TSetVersionResult CDepotManager::SetCurrent(uint32_t uVersion) const {
    CNetdConfigFile config = CNetdConfigFile::OfNetworkRoot(m_Root);
    config.RequireDepot(m_uDepotId);
    const std::vector<uint32_t> stored = StoredVersionsIncluding(uVersion);
    const CAnnounced announced = AnnouncedVersions(config, m_uDepotId);
    const std::string nameSpace = AppNamespace(m_uDepotId);
    const std::string before = config.Text();
    TSetVersionResult result;
    result.uVersion = uVersion;
    result.previous = announced.uCurrent;
    config.Set(nameSpace, "CurrentVersion", std::to_string(uVersion));
    // The rule of depot publish: a beta older than the release would take
    // its testers back.
    if (announced.beta && *announced.beta <= uVersion) {
        config.Set(nameSpace, "BetaVersion", "");
        result.clearedBeta = announced.beta;
    }
    config.Check();
    // The whole text is compared. Announcing the version that is already current, with no beta to
    // clear, leaves bChanged false and skips the save, but the purge lists are still added.
    result.bChanged = config.Text() != before;
    result.purgeListsAdded = AddMissingPurgeLists(uVersion, stored);
    if (result.bChanged) config.Save();
    return result;
}

// Uses the same order as SetCurrent. The beta must be strictly above the announced current
// version: with current 7, beta 7 is refused and beta 8 is accepted. With no current version
// announced (0), any stored version qualifies.
TSetVersionResult CDepotManager::SetBeta(uint32_t uVersion, const std::string& password) const {
    if (password.empty()) throw common::CRuntimeError("The beta password must not be empty", common::cStaticText);
    CNetdConfigFile config = CNetdConfigFile::OfNetworkRoot(m_Root);
    config.RequireDepot(m_uDepotId);
    const std::vector<uint32_t> stored = StoredVersionsIncluding(uVersion);
    const CAnnounced announced = AnnouncedVersions(config, m_uDepotId);
    if (uVersion <= announced.uCurrent)
        throw common::CRuntimeError("Version " + std::to_string(uVersion) + " of depot " + std::to_string(m_uDepotId) +
                                    " cannot be the beta version: it is not above the current version " +
                                    std::to_string(announced.uCurrent) +
                                    " (a beta at or below the release would take its testers back)");
    const std::string nameSpace = AppNamespace(m_uDepotId);
    const std::string before = config.Text();
    TSetVersionResult result;
    result.uVersion = uVersion;
    result.previous = announced.beta;
    // The password is written along with the version, so announcing the same beta again with a new
    // password still counts as a change and is saved.
    config.Set(nameSpace, "BetaVersion", std::to_string(uVersion));
    config.Set(nameSpace, "BetaPassword", password);
    config.Check();
    result.bChanged = config.Text() != before;
    result.purgeListsAdded = AddMissingPurgeLists(uVersion, stored);
    if (result.bChanged) config.Save();
    return result;
}

// The ascending stored versions are split into kept and removed, and the bytes freed are counted
// before anything is touched. The two counts are therefore the same on a dry run and a real run.
TPruneResult CDepotManager::Prune(uint32_t uKeep, bool bDryRun, const std::function<void(uint32_t)>& removed) const {
    if (uKeep == 0)
        throw common::CRuntimeError("--keep 0: the newest stored version is always kept (the next publish numbers "
                                    "its version and file ids after it), so N is at least 1",
                                    common::cStaticText);
    const CNetdConfigFile config = CNetdConfigFile::OfNetworkRoot(m_Root);
    config.RequireDepot(m_uDepotId);
    const CAnnounced announced = AnnouncedVersions(config, m_uDepotId);
    CContentStorage storage(m_Root);
    const std::vector<uint32_t> stored = storage.StoredVersions(m_uDepotId);
    TPruneResult result;
    result.uCurrentVersion = announced.uCurrent;
    result.betaVersion = announced.beta;
    for (size_t i = 0; i < stored.size(); ++i) {
        const uint32_t uVersion = stored[i];
        // stored.size() - i is the version's rank counted from the newest. With five stored
        // versions and uKeep 2, indices 3 and 4 (ranks 2 and 1) are kept. The current and beta
        // versions are kept in addition, wherever they sit.
        const bool bNewest = stored.size() - i <= uKeep;
        if (bNewest || uVersion == announced.uCurrent || announced.beta == uVersion)
            result.kept.push_back(uVersion);
        else
            result.removed.push_back(uVersion);
    }
    std::vector<std::string> folders;
    for (uint32_t uVersion : result.removed) folders.push_back(storage.VersionDirectory(m_uDepotId, uVersion));
    result.u64FreedBytes = BytesFreedByRemoving(folders);
    if (bDryRun) return result;

    // What a prune that died between renaming and deleting left behind.
    const std::string depotFolder = storage.DepotDirectory(m_uDepotId);
    std::error_code ec;
    std::vector<fs::path> stale;
    // Errors while listing the depot folder end the scan without failing the prune. Leftover
    // aside-folders are cleared before this run renames any of its own.
    for (fs::directory_iterator it(depotFolder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(cszPrunedPrefix, 0) == 0) stale.push_back(it->path());
    for (const fs::path& path : stale) platform::RemoveDirectoryTree(path.string());

    // Removes versions one at a time in ascending order. folders[i] belongs to result.removed[i]
    // because both were built in that order. A failure stops the loop, and the later versions stay
    // stored.
    for (size_t i = 0; i < result.removed.size(); ++i) {
        const uint32_t uVersion = result.removed[i];
        // For example, version 4 goes aside as ".pruned-4" in the depot folder, next to the
        // versions still served.
        const std::string aside = depotFolder + "/" + cszPrunedPrefix + std::to_string(uVersion);
        if (!platform::RenameFile(folders[i], aside))
            throw common::CRuntimeError("Cannot rename " + folders[i] + " to " + aside + "; version " +
                                        std::to_string(uVersion) + " and those after it were not removed");
        if (!platform::RemoveDirectoryTree(aside))
            throw common::CRuntimeError("Version " + std::to_string(uVersion) + " of depot " +
                                        std::to_string(m_uDepotId) + " is no longer served, but " + aside +
                                        " could not be deleted (the next prune deletes it)");
        // The callback is called only once the version's folder is gone.
        if (removed) removed(uVersion);
    }
    return result;
}

// Example: "Depot 12: current version 8 (was 7); beta version 8 cleared (not above the current
// version); purge lists for clients on 9 added".
std::string CDepotManager::SetCurrentSummary(uint32_t uDepotId, const TSetVersionResult& result) {
    std::string line = "Depot " + std::to_string(uDepotId) + ": current version " + std::to_string(result.uVersion);
    if (!result.bChanged) line += " (unchanged)";
    else line += " (was " + std::to_string(result.previous.value_or(0)) + ")";
    if (result.clearedBeta)
        line += "; beta version " + std::to_string(*result.clearedBeta) + " cleared (not above the current version)";
    if (!result.purgeListsAdded.empty())
        line += "; purge lists for clients on " + VersionList(result.purgeListsAdded) + " added";
    return line;
}

// Example: "Depot 12: beta version 9 (was none), password set". An unchanged beta prints
// "(unchanged)" and does not mention the password.
std::string CDepotManager::SetBetaSummary(uint32_t uDepotId, const TSetVersionResult& result) {
    std::string line = "Depot " + std::to_string(uDepotId) + ": beta version " + std::to_string(result.uVersion);
    if (!result.bChanged) line += " (unchanged)";
    else line += " (was " + (result.previous ? std::to_string(*result.previous) : std::string("none")) + "), password set";
    if (!result.purgeListsAdded.empty())
        line += "; purge lists for clients on " + VersionList(result.purgeListsAdded) + " added";
    return line;
}

// Each kept version is tagged, so kept 3, 7 (current) and 9 (beta) read "3, 7 current, 9 beta".
// The removed list appears in parentheses only when it is not empty.
std::string CDepotManager::PruneSummary(uint32_t uDepotId, const TPruneResult& result, bool bDryRun) {
    std::string kept;
    for (uint32_t uVersion : result.kept) {
        kept += (kept.empty() ? "" : ", ") + std::to_string(uVersion);
        if (uVersion == result.uCurrentVersion) kept += " current";
        if (result.betaVersion == uVersion) kept += " beta";
    }
    const std::string removed = result.removed.empty() ? "" : " (" + VersionList(result.removed) + ")";
    const std::string bytes = std::to_string(result.u64FreedBytes);
    const std::string count = std::to_string(result.removed.size());
    if (bDryRun)
        return "Dry run of depot " + std::to_string(uDepotId) + ": would remove " + count + " versions" + removed +
               " and free " + bytes + " bytes; keeps " + (kept.empty() ? "none" : kept) + "; nothing was changed";
    return "Pruned depot " + std::to_string(uDepotId) + ": removed " + count + " versions" + removed + ", freed " +
           bytes + " bytes; kept " + (kept.empty() ? "none" : kept);
}

}  // namespace netd
