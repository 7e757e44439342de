// The operator's hand on the stored versions of one depot of a network root
// (korvo-netd depot list, set-current and prune): what is stored, which
// stored version netd.cfg announces as current or beta, choosing another one,
// and removing old ones.
//
// Announcing: SetCurrent writes CurrentVersion of App.<depot> (any stored
// version, lower or higher than the present one) and clears a BetaVersion at
// or below it, the rule of depot publish (a beta older than the release
// would take its testers back; BetaPassword stays). SetBeta writes
// BetaVersion and BetaPassword of a stored version above the current one.
// Before netd.cfg changes, the chosen version gets the purge lists it lacks
// against the other stored versions (PurgeLists.h): publish writes them
// against older versions only, and a client going back from a newer one
// needs them to remove what that version added. Each list is written
// atomically, so a content server serves it whole or not at all. netd.cfg is
// edited with CNetdConfigFile (comments kept, replaced in one step); a
// running serve announces the change to its next client.
//
// Pruning: Prune(N) keeps the N newest stored versions and, besides them,
// the current and the beta version wherever they are (those two never count
// against N); N is at least 1, so the newest version always stays: publish
// numbers the next version after it and carries the depot's file-id counter
// in it, and neither may be given out twice. A version is taken out of
// service by renaming its folder to ".pruned-<version>" in the depot
// folder (one step: a content server finds the whole version or none of it;
// a reply already streaming keeps its open file), then deleted. A prune that
// died between the two leaves such folders; the next prune deletes them.
// Freed bytes are the sizes of the files whose every hard link lies in the
// removed versions (an unchanged file is one file shared by the versions
// that hold it, and frees nothing while a kept version links it).
//
// Throws common::CRuntimeError with a message naming the root, depot or
// version at fault; a refused command changes nothing. Not locked: one
// command that changes a depot (these or depot publish) at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace netd {

struct TStoredVersion {
    uint32_t uVersion = 0;
    bool bCurrent = false;
    bool bBeta = false;
    // From the manifest: files (directories not counted) and their bytes;
    // none when the manifest cannot be read, with the reason in problem.
    std::optional<uint32_t> files;
    std::optional<uint64_t> bytes;
    std::string problem;
    // Modification time of manifest.bin (written once, at publish), ISO 8601
    // UTC to the second ("2026-12-13T10:04:05Z").
    std::string published;
};

struct TDepotListing {
    std::vector<TStoredVersion> versions;  // ascending
    uint32_t uCurrentVersion = 0;          // as announced; 0: none
    std::optional<uint32_t> betaVersion;
};

struct TSetVersionResult {
    uint32_t uVersion = 0;
    std::optional<uint32_t> previous;      // the version announced before (none: no beta was)
    std::optional<uint32_t> clearedBeta;   // SetCurrent: the beta at or below the new current
    std::vector<uint32_t> purgeListsAdded; // versions against which uVersion got a purge list
    bool bChanged = false;                 // false: netd.cfg already said so and was not written
};

struct TPruneResult {
    std::vector<uint32_t> removed;  // ascending
    std::vector<uint32_t> kept;     // ascending
    uint32_t uCurrentVersion = 0;
    std::optional<uint32_t> betaVersion;
    uint64_t u64FreedBytes = 0;
};

class CDepotManager {
public:
    // Throws when ROOT has no netd.cfg or netd.cfg has no App.<depot>.
    CDepotManager(std::string rootDirectory, uint32_t uDepotId);

    TDepotListing List() const;
    // Throws for a version that is not stored, naming the stored ones.
    TSetVersionResult SetCurrent(uint32_t uVersion) const;
    // Also throws for a version at or below the current one and an empty
    // password.
    TSetVersionResult SetBeta(uint32_t uVersion, const std::string& password) const;
    // uKeep >= 1 (else throws). Without bDryRun, removed is called after each
    // version is gone (may be empty).
    TPruneResult Prune(uint32_t uKeep, bool bDryRun, const std::function<void(uint32_t)>& removed = {}) const;

    // The one line each command prints (without a line feed).
    static std::string SetCurrentSummary(uint32_t uDepotId, const TSetVersionResult& result);
    static std::string SetBetaSummary(uint32_t uDepotId, const TSetVersionResult& result);
    static std::string PruneSummary(uint32_t uDepotId, const TPruneResult& result, bool bDryRun);

private:
    std::vector<uint32_t> StoredVersionsIncluding(uint32_t uVersion) const;
    std::vector<uint32_t> AddMissingPurgeLists(uint32_t uVersion, const std::vector<uint32_t>& stored) const;

    std::string m_Root;
    uint32_t m_uDepotId;
};

}  // namespace netd
