// Turns a directory tree into a new version of a depot of a network root and
// announces it in netd.cfg (korvo-netd depot publish).
//
// A depot is an App.<id> namespace of netd.cfg whose key pair is in
// ROOT/keys/app_<id>_private.der and _public.der (korvo-netd app create
// makes both). A version is written as the content servers read it (see
// CContentStorage.h): manifest.bin, checksums.bin signed with the depot's
// private key, files/<id> and purge/<older>.bin for every older stored
// version, plus ids.txt, the path -> id map of the version and the next id
// never given out, and files/<id>.blocks beside every stored file: its
// 32768-byte blocks compressed once here (CBlockFile.h), so that the content
// servers send stored streams instead of compressing while they serve. The
// blocks are compressed on every core (CBlockFileWriter); an unchanged file
// links the previous version's block file too when that one is sound and
// made at the same level. Everything goes into ROOT/depots/<id>/.<version>.partial
// first and is renamed into place at the end, so a failed publish leaves no
// version behind and a content server never serves half of one.
//
// File ids: the root is 0; every other directory and file has an id of its
// own. A directory keeps its id while its path exists; a file keeps its id
// while its path and content stay the same, and a file whose content
// changed gets a new id, so that an installed copy of the old content is
// purged. Ids are never given out twice in one depot. A purge list against
// an older version holds the ids of the older version's files that the new
// version does not have under the same id (changed or removed files;
// directories are never purged: an installer deletes a purged path
// recursively). Unchanged files are hard links to the previous version's
// stored copy; new content is copied from the tree (never linked, so that
// later edits of the tree cannot change a published version). Stored files
// are made read-only.
//
// The tree is walked once before anything is written (CPublishTreeScanner):
// it may hold only directories and regular files with names every client
// asked for can create, and symbolic links only when they are followed or
// skipped; every problem found is listed in one error. A file keeps what
// the walk saw of it: one whose size or modification time differs when it
// is stored changed during the publish, which then fails. Node flags: a
// file without write permission gets bit 9 (read-only), a file with an
// execute bit bit 20 (executable); set-id and sticky bits are not carried.
//
// Throws common::CRuntimeError with a message naming the depot, path or
// setting at fault. One publisher per depot at a time (not locked).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "publish/CPublishTreeScanner.h"

namespace netd {

// Key pair files of an application or depot, relative to the network root.
std::string AppPrivateKeyFile(uint32_t uAppId);
std::string AppPublicKeyFile(uint32_t uAppId);

// zlib level of the block files when none is given: level 6 makes streams
// about 8% smaller than level 1 for about 2.5 times the time, and 9 gains
// next to nothing over 6 for another 2.5 times; blocks are compressed once,
// at publish, and sent many times.
inline constexpr uint32_t cuDefaultBlockLevel = 6;

struct TPublishOptions {
    std::optional<uint32_t> version;           // default: highest stored + 1 (1 for the first)
    uint32_t uCompressionLevel = cuDefaultBlockLevel;  // zlib level of the block files, 0..9
    // Called now and then while blocks are compressed: content bytes done
    // and in all (may be empty).
    std::function<void(uint64_t, uint64_t)> progress;
    std::optional<std::string> betaPassword;   // set: announce as the beta version
    // Node flags for files whose manifest path matches the pattern ("*" any
    // run, "?" one character, letter case ignored, "/" read as "\"); every
    // matching pattern adds its bits.
    std::vector<std::pair<std::string, uint32_t>> flagPatterns;
    ELinkPolicy linkPolicy = ELinkPolicy::eRefuse;
    ENameClients nameClients = ENameClients::eAll;
    // Called once between the walk of the tree and the first file stored
    // (may be empty); tests change the tree there.
    std::function<void()> afterScan;
};

struct TPublishResult {
    uint32_t uVersion = 0;
    uint32_t uFiles = 0;
    uint32_t uDirectories = 0;  // the root not counted
    uint64_t uBytes = 0;
    uint32_t uNewContent = 0;   // files with a new id (new path or changed content)
    std::map<uint32_t, size_t> purgeCounts;  // older version -> ids in its purge list
    uint32_t uSkippedLinks = 0;  // symbolic links left out (ELinkPolicy::eSkip)
};

// Node flag bits that --flags may set: keep-local, back-up, read-only,
// hidden, executable.
inline constexpr uint32_t cuPublishableNodeFlags = (1u << 0) | (1u << 6) | (1u << 9) | (1u << 10) | (1u << 20);

class CDepotPublisher {
public:
    CDepotPublisher(std::string rootDirectory, uint32_t uDepotId);

    TPublishResult Publish(const std::string& directory, const TPublishOptions& options) const;

    // The one summary line of a publish (without a line feed).
    static std::string Summary(uint32_t uDepotId, const TPublishResult& result, bool bBeta);

    // Whether a manifest path matches a --flags pattern.
    static bool PatternMatches(const std::string& pattern, const std::string& manifestPath);

private:
    std::string m_Root;
    uint32_t m_uDepotId;
};

}  // namespace netd
