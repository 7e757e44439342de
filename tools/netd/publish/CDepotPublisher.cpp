/*
 * Publishes a directory tree as a new version of a depot. It scans the tree, gives every path an
 * id, stores the file contents and block files, and builds the manifest, the signed checksums, the
 * purge lists and ids.txt inside a hidden partial folder, then renames that folder into place and
 * saves netd.cfg last. Ids come from the newest stored version, through its ids.txt or else its
 * manifest, so an unchanged file keeps its id and is hard-linked rather than copied. New or
 * changed content takes the next id above those of every stored manifest. Options, config and tree
 * are checked before the partial folder exists, and a throw after that leaves the folder to
 * CPartialVersion's destructor.
 */
#include "publish/CDepotPublisher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/CRuntimeError.h"
#include "formats/CChecksumTableWriter.h"
#include "formats/CManifestBin.h"
#include "formats/CManifestWriter.h"
#include "formats/CPkgFile.h"
#include "formats/ManifestFormat.h"
#include "platform/FileSystem.h"
#include "publish/CBlockFile.h"
#include "publish/CBlockFileWriter.h"
#include "publish/CContentStorage.h"
#include "publish/CNetdConfigFile.h"
#include "publish/PurgeLists.h"
#include "server/NetdConfigValues.h"
#include "server/WholeFiles.h"
#include "core/RelativeName.h"

namespace netd {

namespace fs = std::filesystem;

namespace {

// Name of the id table stored in each published version. FormatIds writes it and ReadIds reads it
// back for the next publish.
constexpr const char* cszIdsFileName = "ids.txt";

struct CIdEntry {
    uint32_t uId = 0;
    bool bDirectory = false;
};

// Path -> id of one version, and the first id never given out.
struct CIdMap {
    // Keyed by manifest path; each entry holds the node's id and whether it is a directory.
    std::map<std::string, CIdEntry> byPath;
    uint32_t uNextId = 1;
};

// Every refusal about a tree path comes through here, so each such message reads "Cannot publish
// <path>: <why>".
[[noreturn]] void Refuse(const std::string& diskPath, const std::string& why) {
    throw common::CRuntimeError("Cannot publish " + common::PrintableName(diskPath) + ": " + why);
}

// Ties the bits that --flags may set to exactly these five manifest node flags. If either side
// changes, the build stops here instead of letting patterns set other bits.
static_assert(cuPublishableNodeFlags == (Varn::cuManifestNodePreserved | Varn::cuManifestNodeBackedUp |
                                         Varn::cuManifestNodeReadOnly | Varn::cuManifestNodeHidden |
                                         Varn::cuManifestNodeExecutable));

// Published content never changes; the content servers only read it.
void MakeReadOnly(const std::string& path) {
    // Errors are ignored, so a file left writable is still published.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
}

using CFileCloser = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A file of the tree, opened without ever blocking (the walk found a
// regular file; whatever is there now may be a FIFO).
CFileCloser OpenTreeFile(const TScannedEntry& entry) {
    // Each failure is turned into a refusal by its cause: the file vanished, it is no longer a
    // regular file, or some other error, reported with its text.
    int error = 0;
    std::FILE* pFile = platform::OpenRegularFileForReading(entry.diskPath, error);
    if (pFile == nullptr) {
        if (error == ENOENT) Refuse(entry.diskPath, "it vanished while the tree was published; nothing was stored");
        if (error == platform::ciNotARegularFile || error == EISDIR)
            Refuse(entry.diskPath, "it changed while the tree was published (it is no longer a regular file); "
                                   "nothing was stored");
        Refuse(entry.diskPath, "cannot read it (" + platform::RegularFileErrorText(error) + "); nothing was stored");
    }
    return CFileCloser(pFile, &std::fclose);
}

// Fails the publish when a file of the tree is no longer what the walk saw:
// called after its content was read, a file edited before or while it was
// read has another size or modification time.
void CheckUnchangedSinceScan(const TScannedEntry& entry, uint64_t u64StoredSize) {
    std::error_code ec;
    fs::file_status status = fs::status(entry.diskPath, ec);
    // A file that is gone since the scan is reported as vanished. Any other status error is
    // reported with its message further down.
    if (ec == std::errc::no_such_file_or_directory)
        Refuse(entry.diskPath, "it vanished while the tree was published; nothing was stored");
    uint64_t u64Size = 0;
    fs::file_time_type modified{};
    // Size and time are read only for a regular file. Anything else leaves them zero and fails the
    // type test below.
    if (!ec && fs::is_regular_file(status)) {
        u64Size = fs::file_size(entry.diskPath, ec);
        if (!ec) modified = fs::last_write_time(entry.diskPath, ec);
    }
    if (ec) Refuse(entry.diskPath, "cannot read its status (" + ec.message() + "); nothing was stored");
    // Three sizes must agree: the file's size now, the size stored, and the size the scan saw. A
    // file scanned at 100 bytes that now has 120 fails, whatever was copied.
    if (!fs::is_regular_file(status) || u64Size != entry.u64Size || u64StoredSize != entry.u64Size ||
        modified != entry.modified)
        Refuse(entry.diskPath, "it changed while the tree was published (its size or modification time is not "
                               "what the walk of the tree found); nothing was stored");
}

// Returns the id after uId and refuses 0xFFFFFFFF, so the counter cannot wrap around.
uint32_t CheckedNextId(uint32_t uId) {
    if (uId == 0xFFFFFFFF) throw common::CRuntimeError("The depot has used up its file ids", common::cStaticText);
    return uId + 1;
}

// Ids of the manifest's directories and files by path (the root left out).
CIdMap IdsOfManifest(const Varn::CManifestBin& manifest) {
    // uNextId ends one above the highest id of any node, so ids up to 40 give 41. A manifest with
    // only its root keeps 1.
    CIdMap ids;
    for (uint32_t u = 1; u < manifest.GetNodeCount(); ++u) {
        if (manifest.IsSizeContinuation(u)) continue;
        Varn::CManifestIterator it = manifest.GetIterator(u);
        ids.byPath[it.FullPath()] = CIdEntry{it.GetFileId(), it.IsDir()};
        ids.uNextId = std::max(ids.uNextId, CheckedNextId(it.GetFileId()));
    }
    return ids;
}

std::string FormatIds(const CIdMap& ids, uint32_t uDepotId, uint32_t uVersion) {
    // Writes "next N", then one "D <id> <path>" or "F <id> <path>" line per node, in map (path)
    // order. ReadIds takes the path as everything after the second space, so paths may contain
    // spaces.
    std::ostringstream text;
    text << "# Depot " << uDepotId << " version " << uVersion
         << ": kind (D directory, F file), id and manifest path of every node but the root.\n"
         << "next " << ids.uNextId << "\n";
    for (const auto& [path, entry] : ids.byPath) text << (entry.bDirectory ? "D " : "F ") << entry.uId << " " << path << "\n";
    return text.str();
}

// The map a version's ids.txt holds; nullopt when it has none (a version
// stored by other means), which the caller then takes from the manifest.
std::optional<CIdMap> ReadIds(const std::string& path) {
    if (!platform::FileExists(path)) return std::nullopt;
    std::vector<uint8_t> bytes = ReadWholeFile(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    CIdMap ids;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("next ", 0) == 0) {
            // Without a next line, uNextId stays 1. Publish then raises it to the highest next id
            // of the stored manifests.
            ids.uNextId = ParseConfigU32(path + " next", line.substr(5));
            continue;
        }
        // The id ends at the first space from index 2. For "F 17 bin\a b.dll", second is 4, the id
        // is "17" and the path is "bin\a b.dll".
        size_t second = line.find(' ', 2);
        if (line.size() < 4 || (line[0] != 'D' && line[0] != 'F') || line[1] != ' ' || second == std::string::npos)
            throw common::CRuntimeError(path + ": malformed line: " + common::PrintableName(line));
        ids.byPath[line.substr(second + 1)] = CIdEntry{ParseConfigU32(path, line.substr(2, second - 2)), line[0] == 'D'};
    }
    return ids;
}

// Whether the tree's file holds what a stored file does.
bool SameContent(const TScannedEntry& entry, const std::string& stored) {
    std::error_code ec;
    // A size mismatch or an unreadable stored copy counts as different, so the file is stored
    // anew. A tree file that cannot be opened refuses the publish instead.
    if (fs::file_size(stored, ec) != entry.u64Size || ec) return false;
    CFileCloser tree = OpenTreeFile(entry);
    std::ifstream b(stored, std::ios::binary);
    if (!b) return false;
    // Sized for the file: a tree holds many small files.
    const size_t uBuffer = size_t(std::min<uint64_t>(entry.u64Size + 1, 65536));
    std::vector<char> bufferA(uBuffer), bufferB(uBuffer);
    for (;;) {
        size_t uRead = std::fread(bufferA.data(), 1, bufferA.size(), tree.get());
        b.read(bufferB.data(), std::streamsize(bufferB.size()));
        if (size_t(b.gcount()) != uRead || !std::equal(bufferA.begin(), bufferA.begin() + uRead, bufferB.begin()))
            return false;
        // A short read ends the comparison. The files are equal only when the tree file had no
        // read error and the stored copy has no byte left.
        if (uRead < bufferA.size()) return !std::ferror(tree.get()) && b.peek() == EOF;
    }
}

// Copies a file of the tree into the version (never a link: later edits of
// the tree must not change a published version).
void CopyTreeFile(const TScannedEntry& entry, const std::string& to) {
    CFileCloser from = OpenTreeFile(entry);
    std::FILE* pTo = std::fopen(to.c_str(), "wb");
    if (pTo == nullptr) throw common::CRuntimeError("Cannot create " + to);
    CFileCloser out(pTo, &std::fclose);
    // Uses the same sizing rule as SameContent, capped at 1 MiB, so a file that fits is copied
    // with one short read.
    std::vector<char> buffer(size_t(std::min<uint64_t>(entry.u64Size + 1, 1 << 20)));
    for (;;) {
        size_t uRead = std::fread(buffer.data(), 1, buffer.size(), from.get());
        if (uRead > 0 && std::fwrite(buffer.data(), 1, uRead, pTo) != uRead)
            throw common::CRuntimeError("Cannot write " + to);
        if (uRead < buffer.size()) break;
    }
    // A read error is told apart from end of file only after the loop, because both show up as a
    // short read.
    if (std::ferror(from.get())) Refuse(entry.diskPath, "cannot read it; nothing was stored");
    // release hands the file to this fclose, so the closer does not close it a second time. The
    // close is checked because buffered bytes that it writes can also fail.
    if (std::fclose(out.release()) != 0) throw common::CRuntimeError("Cannot write " + to);
    MakeReadOnly(to);
}

// Links a stored file of the previous version into the new one (a copy where
// the file system has no hard links).
void LinkStoredFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    // A hard link makes both versions share one stored copy, which Prune's freed-bytes count
    // relies on. Any link error falls back to a copy.
    fs::create_hard_link(from, to, ec);
    if (!ec) return;
    fs::copy_file(from, to, ec);
    if (ec) throw common::CRuntimeError("Cannot copy " + from + " to " + to + " (" + ec.message() + ")");
    MakeReadOnly(to);
}

// Links the previous version's block file of an unchanged file when it is
// sound and made at the level asked for; false when it has to be made anew.
bool LinkBlockFile(const std::string& previous, const std::string& to, uint64_t u64Size, uint32_t uLevel) {
    CBlockFile check;
    std::string why;
    // A missing or unsound block file, or one made at another level, returns false, and the caller
    // queues it to be rebuilt.
    if (!check.Open(previous, u64Size, &why) || check.Level() != uLevel) return false;
    std::error_code ec;
    fs::create_hard_link(previous, to, ec);
    // A failed link also returns false, so the block file is rebuilt instead of failing the
    // publish.
    return !ec;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    // A failure to open, write or close shows in the stream state after close, so one check covers
    // all three.
    if (!out) throw common::CRuntimeError("Cannot write " + path);
}

// The temporary version directory; removed unless it was renamed into place.
class CPartialVersion {
public:
    // Also removes what publishes that died left in the depot directory.
    CPartialVersion(const std::string& depotDirectory, const std::string& version)
        : m_Path(depotDirectory + "/." + version + ".partial") {
        // Any ".<name>.partial" in the depot folder, such as ".7.partial", is left from a publish
        // that died. The length test requires at least one character between the dot and the
        // suffix. Errors while removing these folders are ignored.
        std::error_code ec;
        std::vector<fs::path> stale;
        for (fs::directory_iterator it(depotDirectory, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.size() > 9 && name[0] == '.' && name.compare(name.size() - 8, 8, ".partial") == 0)
                stale.push_back(it->path());
        }
        for (const fs::path& path : stale) fs::remove_all(path, ec);
        // files and purge are created up front. manifest.bin, checksums.bin and ids.txt go at the
        // folder's top level.
        if (!platform::CreateDirectories(m_Path + "/files") || !platform::CreateDirectories(m_Path + "/purge"))
            throw common::CRuntimeError("Cannot create " + m_Path);
    }
    // Runs on any throw between construction and CommitAs, so a refused publish leaves no partial
    // folder behind.
    ~CPartialVersion() {
        std::error_code ec;
        if (!m_bCommitted) fs::remove_all(m_Path, ec);
    }
    CPartialVersion(const CPartialVersion&) = delete;
    CPartialVersion& operator=(const CPartialVersion&) = delete;

    std::string Path(const std::string& relative) const { return m_Path + "/" + relative; }
    // An existing target is refused, never replaced. The rename is the single step that puts the
    // whole version in place, since a version counts as stored by the manifest.bin inside its
    // numbered folder.
    void CommitAs(const std::string& target) {
        if (platform::FileExists(target)) throw common::CRuntimeError(target + " exists already");
        if (!platform::RenameFile(m_Path, target)) throw common::CRuntimeError("Cannot rename " + m_Path + " to " + target);
        m_bCommitted = true;
    }

private:
    std::string m_Path;
    bool m_bCommitted = false;
};

uint32_t FlagsOf(const TScannedEntry& entry, const TPublishOptions& options) {
    // Starts from the tree's read-only and executable bits and ORs in the bits of every matching
    // pattern, so patterns can add flags but never clear one.
    uint32_t uFlags = entry.bReadOnly ? Varn::cuManifestNodeReadOnly : 0;
    if (entry.bExecutable) uFlags |= Varn::cuManifestNodeExecutable;
    for (const auto& [pattern, uBits] : options.flagPatterns)
        if (CDepotPublisher::PatternMatches(pattern, entry.manifestPath)) uFlags |= uBits;
    return uFlags;
}

// Matches pattern from p against text from t. '?' takes any one character, and '*' tries every
// split from zero characters upward. With "bin\*.dll" against "bin\a.dll", the '*' takes "a". Any
// other character must match exactly.
bool MatchFrom(const std::string& pattern, size_t p, const std::string& text, size_t t) {
    for (; p < pattern.size(); ++p, ++t) {
        if (pattern[p] == '*') {
            for (size_t rest = t; rest <= text.size(); ++rest)
                if (MatchFrom(pattern, p + 1, text, rest)) return true;
            return false;
        }
        if (t == text.size() || (pattern[p] != '?' && pattern[p] != text[t])) return false;
    }
    return t == text.size();
}

}  // namespace

// Key file paths relative to the network root. Publish refuses a depot whose private key file is
// missing.
std::string AppPrivateKeyFile(uint32_t uAppId) { return "keys/app_" + std::to_string(uAppId) + "_private.der"; }
std::string AppPublicKeyFile(uint32_t uAppId) { return "keys/app_" + std::to_string(uAppId) + "_public.der"; }

CDepotPublisher::CDepotPublisher(std::string rootDirectory, uint32_t uDepotId)
    : m_Root(std::move(rootDirectory)), m_uDepotId(uDepotId) {}

bool CDepotPublisher::PatternMatches(const std::string& pattern, const std::string& manifestPath) {
    std::string normal = Varn::LowerAscii(pattern);
    std::replace(normal.begin(), normal.end(), '/', '\\');
    // Runs of "*" match what one does; collapsing them keeps the search linear in practice.
    normal.erase(std::unique(normal.begin(), normal.end(), [](char a, char b) { return a == '*' && b == '*'; }),
                 normal.end());
    return MatchFrom(normal, 0, Varn::LowerAscii(manifestPath), 0);
}

TPublishResult CDepotPublisher::Publish(const std::string& directory, const TPublishOptions& options) const {
    const std::string depot = std::to_string(m_uDepotId);
    CNetdConfigFile config = CNetdConfigFile::OfNetworkRoot(m_Root);
    config.RequireDepot(m_uDepotId);
    const std::string nameSpace = AppNamespace(m_uDepotId);
    const std::string keyPath = m_Root + "/" + AppPrivateKeyFile(m_uDepotId);
    // These checks run before the tree is scanned, so a missing key, a bad level, an empty
    // password or a bad flag pattern reads nothing from the tree.
    if (!platform::FileExists(keyPath))
        throw common::CRuntimeError("Depot " + depot + " has no signing key " + keyPath +
                                    " (korvo-netd app create makes it)");
    if (options.uCompressionLevel > 9)
        throw common::CRuntimeError("--compression-level " + std::to_string(options.uCompressionLevel) +
                                    ": a zlib level is 0 to 9");
    if (options.betaPassword && options.betaPassword->empty())
        throw common::CRuntimeError("The beta password must not be empty", common::cStaticText);
    for (const auto& [pattern, uBits] : options.flagPatterns)
        if ((uBits & ~cuPublishableNodeFlags) != 0 || pattern.empty())
            throw common::CRuntimeError("--flags " + pattern + "=" + std::to_string(uBits) +
                                        ": a pattern may set only bits 0, 6, 9, 10 and 20 (mask 0x100641)");

    std::error_code ec;
    fs::file_status status = fs::status(directory, ec);
    if (ec || !fs::exists(status)) Refuse(directory, "it does not exist");
    if (!fs::is_directory(status)) Refuse(directory, "it is not a directory");
    // A tree with any scan problem is refused as a whole, and the report lists every problem
    // found.
    TTreeScan scan = CPublishTreeScanner(options.linkPolicy, options.nameClients).Scan(directory);
    if (!scan.problems.empty())
        throw common::CRuntimeError(CPublishTreeScanner::ProblemReport(directory, scan.problems));
    if (options.afterScan) options.afterScan();

    CContentStorage storage(m_Root);
    const std::string depotDirectory = storage.DepotDirectory(m_uDepotId);
    std::vector<uint32_t> older = storage.StoredVersions(m_uDepotId);
    TPublishResult result;
    // The default version follows the highest stored one: stored 3, 5 and 8 give 9, and no stored
    // version gives 1. An explicit version may skip numbers but must be above the highest.
    result.uVersion = older.empty() ? 1 : older.back() + 1;
    if (!older.empty() && older.back() == 0xFFFFFFFF)
        throw common::CRuntimeError("Depot " + depot + " has no version number left");
    if (options.version) {
        if (*options.version == 0 || *options.version == 0xFFFFFFFF)
            throw common::CRuntimeError("Version " + std::to_string(*options.version) +
                                        " cannot be published (0 stands for none, 4294967295 for the current one)");
        if (!older.empty() && *options.version <= older.back())
            throw common::CRuntimeError("Version " + std::to_string(*options.version) + " of depot " + depot +
                                        " is not above the highest stored version " + std::to_string(older.back()));
        result.uVersion = *options.version;
    }
    const std::string version = std::to_string(result.uVersion);

    // What the previous version held, and every id given out so far.
    std::map<uint32_t, std::set<uint32_t>> olderFileIds;
    CIdMap previous;
    uint32_t uNextId = 1;
    for (uint32_t uOlder : older) {
        std::unique_ptr<Varn::CManifestBin> pManifest = ReadStoredManifest(storage.ManifestPath(m_uDepotId, uOlder));
        CIdMap ids = IdsOfManifest(*pManifest);
        for (const auto& [path, entry] : ids.byPath)
            if (!entry.bDirectory) olderFileIds[uOlder].insert(entry.uId);
        uNextId = std::max(uNextId, ids.uNextId);
        // Only the newest stored version supplies the path-to-id map that unchanged files reuse.
        // Its ids.txt is used when present, and otherwise the ids read from its manifest.
        if (uOlder == older.back())
            previous = ReadIds(storage.VersionDirectory(m_uDepotId, uOlder) + "/" + cszIdsFileName).value_or(ids);
    }
    // If ids.txt says "next 50" but an older manifest used id 60, that manifest gives 61 and the
    // counter starts at 61.
    previous.uNextId = std::max(previous.uNextId, uNextId);

    // netd.cfg is edited and checked before anything is stored, so that a
    // setting it cannot hold fails the publish early.
    if (options.betaPassword) {
        config.Set(nameSpace, "BetaVersion", version);
        config.Set(nameSpace, "BetaPassword", *options.betaPassword);
    } else {
        config.Set(nameSpace, "CurrentVersion", version);
        // A beta older than the new release would take its testers back.
        std::optional<std::string> beta = config.Get(nameSpace, "BetaVersion");
        // Publishing 9 clears a beta of 9 or 8 and keeps a beta of 10. An empty BetaVersion means
        // none and is left alone.
        if (beta && !beta->empty() && ParseConfigU32(nameSpace + ".BetaVersion", *beta) <= result.uVersion)
            config.Set(nameSpace, "BetaVersion", "");
    }
    config.Check();

    // From here on, a throw leaves the partial folder to its destructor.
    CPartialVersion partial(depotDirectory, version);
    CIdMap ids;
    ids.uNextId = previous.uNextId;
    Varn::CManifestWriter manifest(0);
    Varn::CChecksumTableWriter checksums;
    std::set<uint32_t> fileIds;
    std::vector<CBlockFileJob> blockJobs;
    // Ends in "/files/", so an id can be appended directly. It is empty when nothing is stored, in
    // which case no path is known.
    const std::string previousFiles =
        older.empty() ? std::string() : storage.VersionDirectory(m_uDepotId, older.back()) + "/files/";
    for (const TScannedEntry& entry : scan.entries) {
        auto it = previous.byPath.find(entry.manifestPath);
        // A path is known only when the newest version held it as the same kind of node, so a file
        // that became a directory gets a new id.
        bool bKnown = it != previous.byPath.end() && it->second.bDirectory == entry.bDirectory;
        if (entry.bDirectory) {
            // A directory keeps its id whenever its path is known, since there is no content to
            // compare.
            uint32_t uId = bKnown ? it->second.uId : ids.uNextId;
            if (!bKnown) ids.uNextId = CheckedNextId(uId);
            ids.byPath[entry.manifestPath] = CIdEntry{uId, true};
            manifest.AddDirectory(entry.manifestPath, uId);
            ++result.uDirectories;
            continue;
        }
        // An unchanged file keeps its id and is linked. Any other file takes the next id, so
        // changed content always gets an id not used before.
        bool bUnchanged = bKnown && SameContent(entry, previousFiles + std::to_string(it->second.uId));
        uint32_t uId = bUnchanged ? it->second.uId : ids.uNextId;
        const std::string stored = partial.Path("files/" + std::to_string(uId));
        if (bUnchanged) {
            LinkStoredFile(previousFiles + std::to_string(uId), stored);
        } else {
            ids.uNextId = CheckedNextId(uId);
            CopyTreeFile(entry, stored);
            ++result.uNewContent;
        }
        // Sized and summed from the stored copy: exactly what is served.
        uint64_t uSize = fs::file_size(stored, ec);
        if (ec) throw common::CRuntimeError("Cannot read " + stored + " (" + ec.message() + ")");
        // Also runs for linked files, so a tree file edited after SameContent compared it still
        // fails here.
        CheckUnchangedSinceScan(entry, uSize);
        const std::string blocks = stored + cszBlockFileSuffix;
        // A block file is linked only for unchanged content whose old block file passes
        // LinkBlockFile. Every other file is queued and compressed in the batch below.
        if (!bUnchanged || !LinkBlockFile(previousFiles + std::to_string(uId) + cszBlockFileSuffix, blocks, uSize,
                                          options.uCompressionLevel))
            blockJobs.push_back(CBlockFileJob{stored, blocks, uSize});
        ids.byPath[entry.manifestPath] = CIdEntry{uId, false};
        manifest.AddFile(entry.manifestPath, uSize, uId, FlagsOf(entry, options));
        // Empty files get no checksum entry.
        if (uSize > 0) checksums.AddFile(uId, stored);
        fileIds.insert(uId);
        ++result.uFiles;
        result.uBytes += uSize;
    }

    // Compresses every queued block file with one worker per hardware thread, or one worker when
    // hardware_concurrency reports 0.
    CBlockFileWriter(static_cast<int>(options.uCompressionLevel), std::max(1u, std::thread::hardware_concurrency()))
        .Write(blockJobs, options.progress);

    std::vector<uint8_t> image = manifest.Build();
    Varn::CManifestBin check(image.data(), image.size());  // what a client would refuse is never stored
    WriteFile(partial.Path(cszManifestFileName), image);
    // Receives the next id, not the number of files stored in this version.
    checksums.SetFileCount(ids.uNextId);
    std::vector<uint8_t> signedBlock;
    // Errors while reading the key or signing are rethrown with the key's path.
    try {
        signedBlock = checksums.BuildSigned(ReadWholeFile(keyPath));
    } catch (const std::exception& e) {
        throw common::CRuntimeError(keyPath + ": " + e.what());
    }
    WriteFile(partial.Path(cszChecksumsFileName), signedBlock);
    // Writes a purge list against each stored version. purge.size() / 4 is the number of u32 ids
    // the list holds.
    for (uint32_t uOlder : older) {
        std::vector<uint8_t> purge = PurgeListBytes(olderFileIds[uOlder], fileIds);
        WriteFile(partial.Path("purge/" + std::to_string(uOlder) + ".bin"), purge);
        result.purgeCounts[uOlder] = purge.size() / 4;
    }
    const std::string idsText = FormatIds(ids, m_uDepotId, result.uVersion);
    WriteFile(partial.Path(cszIdsFileName), std::vector<uint8_t>(idsText.begin(), idsText.end()));

    // The version is stored before netd.cfg is saved, so the config never announces a version that
    // is not stored. A failed save leaves the version stored but unannounced, and the error says
    // so.
    partial.CommitAs(storage.VersionDirectory(m_uDepotId, result.uVersion));
    try {
        config.Save();
    } catch (const std::exception& e) {
        throw common::CRuntimeError("Version " + version + " of depot " + depot + " is stored but " + config.Path() +
                                    " was not updated: " + e.what());
    }
    result.uSkippedLinks = scan.uSkippedLinks;
    return result;
}

std::string CDepotPublisher::Summary(uint32_t uDepotId, const TPublishResult& result, bool bBeta) {
    // Example: "Published depot 12 version 9 (current): 120 files, 14 directories, 5000 bytes, 3
    // new or changed; purge lists: 7.bin=2 8.bin=0".
    std::string line = "Published depot " + std::to_string(uDepotId) + " version " + std::to_string(result.uVersion) +
                       (bBeta ? " (beta)" : " (current)") + ": " + std::to_string(result.uFiles) + " files, " +
                       std::to_string(result.uDirectories) + " directories, " + std::to_string(result.uBytes) +
                       " bytes, " + std::to_string(result.uNewContent) + " new or changed; purge lists:";
    if (result.purgeCounts.empty()) line += " none";
    for (const auto& [uOlder, uCount] : result.purgeCounts)
        line += " " + std::to_string(uOlder) + ".bin=" + std::to_string(uCount);
    return line;
}

}  // namespace netd
