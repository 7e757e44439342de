#include "install/CLocalDepotCreator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "session/CBlockingSession.h"
#include "formats/CCacheFileFixedChecksum.h"
#include "install/CDepotDownloader.h"
#include "install/CDepotFileFetcher.h"
#include "formats/CManifestBin.h"
#include "install/DepotNames.h"
#include "formats/ExcludeList.h"
#include "session/ContentServerExceptions.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "discovery/CellSelection.h"
#include "core/RelativeName.h"
#include "platform/FileSystem.h"
#include "platform/InstallDirectory.h"
#include "platform/LocalName.h"
#include "platform/ReplaceFile.h"

namespace Varn {

namespace {

constexpr const char* cszSource = "CLocalDepotCreator";
// An exclude list is text of a few lines; a larger node is not one.
constexpr uint32_t cuMaxExcludeListSize = 1u << 20;

// A local name ("/" between components) in the manifest's form, as the
// exclude list matches it.
std::string ManifestForm(std::string local) {
    std::replace(local.begin(), local.end(), '/', '\\');
    return local;
}

std::string Join(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

size_t Depth(const std::string& local) { return size_t(std::count(local.begin(), local.end(), '/')); }

// Calls visit for every node below the directory node uIndex, parents
// before their children.
template <typename F>
void ForEachNodeBelow(const CManifestBin& manifest, uint32_t uIndex, const F& visit) {
    CManifestIterator node = manifest.GetIterator(uIndex);
    if (!node.IsValid() || !node.MoveToFirstChild()) return;
    do {
        visit(node);
        if (node.IsDir()) ForEachNodeBelow(manifest, node.GetIndex(), visit);
    } while (node.MoveToNextSibling());
}

}  // namespace

CDepotFolder CDepotFolder::Below(const std::string& installDirectory, const std::string& path) {
    CDepotFolder folder(path);
    if (installDirectory.empty() || path.compare(0, installDirectory.size(), installDirectory) != 0) return folder;
    std::string mount = path.substr(installDirectory.size());
    const bool bSeparatorEnds = installDirectory.back() == '/' || installDirectory.back() == '\\';
    // One separator joins the two (the caller adds one even after another).
    if (!mount.empty() && (mount[0] == '/' || mount[0] == '\\'))
        mount.erase(0, 1);
    else if (!mount.empty() && !bSeparatorEnds)
        return folder;  // a sibling whose name starts the same
    folder.installDirectory = installDirectory;
    folder.mount = std::move(mount);
    return folder;
}

CDepotFolder CDepotFolder::Mounted(const std::string& installDirectory, const std::string& mount) {
    CDepotFolder folder(mount.empty() ? installDirectory : installDirectory + "/" + mount);
    folder.installDirectory = installDirectory;
    folder.mount = mount;
    return folder;
}

void OpenDepotFolder(const CDepotFolder& folder, uint32_t uDepotId, platform::CInstallDirectory& directory) {
    platform::CreateDirectories(folder.installDirectory);
    platform::CInstallDirectory install;
    if (int error = install.Open(folder.installDirectory); error != 0)
        ThrowDepotFileError("Could not open directory " + folder.installDirectory, error);
    if (folder.mount.empty()) {
        directory = std::move(install);
        return;
    }
    const std::string shown = common::PrintableName(folder.path);
    std::string mount;
    if (std::string why = common::NormaliseRelativeName(folder.mount, mount); !why.empty())
        throw common::CRuntimeError("The folder " + shown + " of depot " + std::to_string(uDepotId) +
                                    " is no folder inside " + common::PrintableName(folder.installDirectory) + " (" +
                                    why + ")");
    const int error = install.OpenSubdirectory(mount, directory);
    if (error == ELOOP || error == ENOTDIR)
        throw common::CRuntimeError("The folder " + shown + " of depot " + std::to_string(uDepotId) +
                                    (error == ELOOP ? " is a symbolic link (or has one on its way)"
                                                    : " is not a folder (or has a file on its way)") +
                                    "; a depot installs only into a real folder inside " +
                                    common::PrintableName(folder.installDirectory));
    if (error != 0) ThrowDepotFileError("Could not open directory " + folder.path, error);
}

class CLocalDepotCreator::CImpl {
public:
    CImpl(const CDepotFolder& localRoot, uint32_t uAppId, DepotProgressCallback progress,
          const CTransferOptions& options)
        : m_uAppId(uAppId),
          m_Folder(localRoot),
          m_LocalRoot(localRoot.path),
          m_bLowerCase(uAppId >= cuFirstLowerCaseAppId),
          m_Progress(std::move(progress)),
          m_Options(options) {}

    void Open();
    // Reads what an upgrade makes obsolete (nothing is removed yet).
    void PlanPurge(uint32_t uNewVersion, uint32_t uOldVersion, const std::string& authTicketText,
                   const std::string& publicKeyHex);
    // Removes it, keeping copies of the files marked for back-up.
    void Purge();
    void DeleteEverything();
    void ReadExcludeList(const std::string& name1, const std::string& name2);
    // Walks the directory node uIndex of the new manifest: the counting pass
    // only looks; the install pass makes every directory and plans every
    // file, removing whatever stands where one of them belongs.
    void Walk(uint32_t uIndex, bool bVerify, bool bCounting);
    // Makes sure a directory of the manifest is there.
    void MakeDirectory(const std::string& local);
    // Removes what is at the name (a file, a directory with everything in it,
    // a link itself, a FIFO, socket or device) to make room for the entry
    // the manifest has there.
    void ClearWay(const std::string& local, const char* pszWhat);
    // Checks and downloads the files the walk planned, then sets their
    // attributes.
    void InstallFiles();
    // Turns a file found wrong into its own part file, so that the download
    // keeps its blocks that are right; false when it stays where it is.
    bool AdoptAsPartFile(const CDepotFileJob& job);
    // Puts such a file back at its name (with its published mode) after a
    // failed download.
    void PutBack(const CDepotFileJob& job);
    // Removes the part files left in the depot's folders: after a complete
    // installation no file is being fetched any more.
    void RemoveStrayPartFiles();
    // Removes the folders of the old version that the new one no longer has
    // when nothing in them is anybody else's (see the header).
    void RemoveObsoleteFolders();
    // Another session on the new version, for parallel downloads.
    std::unique_ptr<CSClient::CBlockingSession> OpenExtraSession();
    void BackUp(const std::string& local);

    // Manifest path as the installer uses it, and its local form.
    std::string RelativePath(const CManifestIterator& node) const {
        return m_bLowerCase ? LowerCaseAscii(node.FullPath()) : node.FullPath();
    }
    std::string Display(const std::string& local) const { return m_LocalRoot + "/" + local; }
    bool IsRegularFile(const std::string& local) const {
        platform::CEntryStatus status;
        return m_Directory.Status(local, status) == 0 && status.eKind == platform::EEntryKind::eFile;
    }
    bool IsExcludedLocal(const std::string& local) const { return IsExcluded(ManifestForm(local), m_ExcludePatterns); }
    // The same for the name or any directory it lies in: the install walk
    // never enters an excluded directory.
    bool IsExcludedHere(const std::string& local) const {
        for (size_t slash = local.find('/'); slash != std::string::npos; slash = local.find('/', slash + 1))
            if (IsExcludedLocal(local.substr(0, slash))) return true;
        return IsExcludedLocal(local);
    }

    uint32_t m_uAppId;
    CDepotFolder m_Folder;
    std::string m_LocalRoot;
    CSClient::CBlockingSession m_Session;
    std::unique_ptr<CManifestBin> m_pManifest;
    std::unique_ptr<CCacheFileFixedChecksum> m_pChecksums;
    bool m_bLowerCase;
    DepotProgressCallback m_Progress;
    CTransferOptions m_Options;
    std::string m_AuthTicketText;
    uint32_t m_uNewVersion = 0;
    uint64_t m_uBytesToDownload = 0;
    uint64_t m_uBytesDownloaded = 0;
    std::vector<std::string> m_ExcludePatterns;
    // What Install removes first: the purged paths of an upgrade, or the
    // whole local root when the new manifest asks for it.
    struct CPurgeEntry {
        std::string local;
        bool bBackUp;
    };
    std::vector<CPurgeEntry> m_Purge;
    std::set<std::string> m_PurgedNames;
    bool m_bDeleteEverything = false;
    // The version being replaced (an upgrade only), for its folders.
    std::unique_ptr<CManifestBin> m_pOldManifest;
    // The depot's folders the install walk went through, the root first.
    std::vector<std::string> m_Folders;
    // Obsolete folders kept for what the user has in them (display paths).
    std::vector<std::string> m_KeptFolders;
    // The files of the install walk, in manifest order.
    struct CPlannedFile {
        CDepotFileJob job;
        bool bMissing = false;  // not a regular file: fetched
        bool bCheck = false;    // checked, fetched when missing or wrong
    };
    std::vector<CPlannedFile> m_Planned;
    platform::CInstallDirectory m_Directory;
    std::unique_ptr<CDepotFileFetcher> m_pFetcher;
    // Why an earlier Install's server was dropped (cszServerDroppedBecause
    // and the reason), for a later one that finds no server.
    std::string m_LastDropReason;
};

void CLocalDepotCreator::CImpl::Open() { OpenDepotFolder(m_Folder, m_uAppId, m_Directory); }

void CLocalDepotCreator::CImpl::PlanPurge(uint32_t uNewVersion, uint32_t uOldVersion,
                                          const std::string& authTicketText, const std::string& publicKeyHex) {
    std::unique_ptr<CManifestBin> pOldManifest;
    std::unique_ptr<CCacheFileFixedChecksum> pOldChecksums;
    OpenDepotVersion(m_Session, authTicketText, m_uAppId, uOldVersion, publicKeyHex, nullptr, pOldManifest,
                     pOldChecksums);
    m_Session.Logout();
    m_Session.Connect(authTicketText, GetCellId(ci64CellIdMaxAgeUs, nullptr), m_uAppId, uNewVersion, nullptr, nullptr,
                      nullptr);
    common::CMallocedBlock list;
    m_Session.ReadPurgeList(uOldVersion, list);
    if (list.Size() % sizeof(uint32_t) != 0)
        common::DebugAssert("(MallocedBlockToReceiveUpgradeList.GetSize() % sizeof(u32)) == 0", cszSource, __LINE__);

    for (size_t uAt = 0; uAt + sizeof(uint32_t) <= list.Size(); uAt += sizeof(uint32_t)) {
        uint32_t uIndex = 0;
        if (!pOldManifest->FindNodeByFileId(common::LoadLE32(list.Get() + uAt), uIndex)) continue;
        const CManifestIterator node = pOldManifest->GetIterator(uIndex);
        if (!node.IsValid() || uIndex == 0 || node.IsPreserved()) continue;
        const std::string local = LocalNameOfManifestPath(RelativePath(node));
        m_Purge.push_back({local, node.IsBackedUp()});
        m_PurgedNames.insert(local);
    }
    m_Session.Logout();
    m_pOldManifest = std::move(pOldManifest);
}

void CLocalDepotCreator::CImpl::Purge() {
    for (const CPurgeEntry& entry : m_Purge) {
        platform::CEntryStatus status;
        // A link on the way means nothing of ours is there.
        if (m_Directory.Status(entry.local, status) != 0 || status.eKind == platform::EEntryKind::eMissing) continue;
        if (entry.bBackUp && status.eKind == platform::EEntryKind::eFile) BackUp(entry.local);
        if (m_Directory.RemoveTree(entry.local) == 0) continue;
        m_Directory.SetMode(entry.local, false, false);
        if (int error = m_Directory.RemoveTree(entry.local); error != 0)
            ThrowDepotFileError("Failed to delete " + Display(entry.local), error);
    }
    m_Purge.clear();
}

// Copies the file beside itself as "Copy of <name>" (or "Copy (n) of"),
// never over anything that is there.
void CLocalDepotCreator::CImpl::BackUp(const std::string& local) {
    const size_t slash = local.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : local.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? local : local.substr(slash + 1);
    std::vector<platform::CDirectoryEntry> entries;
    if (int error = m_Directory.List(directory, entries); error != 0)
        ThrowDepotFileError("Could not list " + Display(directory), error);
    std::vector<std::string> names;
    for (const platform::CDirectoryEntry& entry : entries) names.push_back(entry.name);
    const std::string copy =
        (directory.empty() ? "" : directory + "/") + BackupCopyName(leaf, CountBackupCopies(names, leaf));

    int error = 0;
    std::unique_ptr<std::FILE, CFileCloser> source(m_Directory.OpenRegularFile(local, error));
    if (!source) ThrowDepotFileError("Could not open file " + Display(local), error);
    platform::CInstallFile target;
    error = m_Directory.OpenFile(copy, platform::CInstallDirectory::EOpen::eCreateNew, target);
    if (error == EEXIST) return;
    if (error != 0) ThrowDepotFileError("Could not open file " + Display(copy), error);
    std::vector<uint8_t> buffer(cuPieceSize);
    uint64_t uOffset = 0;
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), source.get())) > 0; uOffset += n)
        if ((error = target.WriteAt(uOffset, buffer.data(), n)) != 0)
            ThrowDepotFileError("Could not write " + Display(copy), error);
    if (std::ferror(source.get())) ThrowDepotFileError("Could not read " + Display(local), EIO);
}

// Empties the local root; the root itself stays, as the installation's
// directory that the caller made and holds.
void CLocalDepotCreator::CImpl::DeleteEverything() {
    std::vector<platform::CDirectoryEntry> entries;
    if (int error = m_Directory.List("", entries); error != 0)
        ThrowDepotFileError("Could not list " + m_LocalRoot, error);
    for (const platform::CDirectoryEntry& entry : entries)
        if (int error = m_Directory.RemoveTree(entry.name); error != 0)
            ThrowDepotFileError("Failed to delete " + Display(entry.name), error);
}

void CLocalDepotCreator::CImpl::ReadExcludeList(const std::string& name1, const std::string& name2) {
    CManifestIterator node;
    for (const std::string* pName : {&name1, &name2}) {
        node = m_pManifest->GetIterator("reslists\\" + *pName + "\\exclude.lst");
        if (node.IsValid() && node.IsFile()) break;
    }
    if (!node.IsValid() || !node.IsFile()) return;
    if (node.IsEncrypted()) throw common::CErrorCodeException("Exclude List is encrypted", common::eErrorKindNone, 0);
    if (node.GetSize() > cuMaxExcludeListSize)
        throw common::CErrorCodeException("Failed to read exclude list", common::eErrorKindNone, 0);
    std::vector<uint8_t> bytes;
    m_pFetcher->FetchToMemory(node.GetFileId(), uint32_t(node.GetSize()), bytes);
    m_ExcludePatterns = ParseExcludeList(std::string(bytes.begin(), bytes.end()), m_bLowerCase);
}

void CLocalDepotCreator::CImpl::Walk(uint32_t uIndex, bool bVerify, bool bCounting) {
    CManifestIterator node = m_pManifest->GetIterator(uIndex);
    if (!node.IsValid()) common::DebugAssert("iterManifest->IsValid()", cszSource, __LINE__);
    if (!node.IsValid()) return;
    if (!node.IsDir()) common::DebugAssert("iterManifest->IsDir()", cszSource, __LINE__);
    if (!node.MoveToFirstChild()) return;
    do {
        const std::string relative = RelativePath(node);
        if (IsExcluded(relative, m_ExcludePatterns)) continue;
        const std::string local = LocalNameOfManifestPath(relative);
        if (node.IsDir()) {
            // The counting pass writes nothing, so that a caller can still
            // stop (not enough space) with the directory as it was; the files
            // below a directory that is not there yet count as missing.
            if (!bCounting) MakeDirectory(local);
            Walk(node.GetIndex(), bVerify, bCounting);
        } else if (node.IsEncrypted()) {
            continue;
        } else if (bCounting) {
            if (m_bDeleteEverything || m_PurgedNames.count(local) != 0 || !IsRegularFile(local))
                m_uBytesToDownload += node.GetSize();
        } else {
            CPlannedFile planned;
            planned.job = {local, Display(local), node.GetFileId(), node.GetSize(), node.IsReadOnly(),
                           node.IsExecutable()};
            // Parents come first, so the name's directories are real ones.
            platform::CEntryStatus status;
            if (int error = m_Directory.Status(local, status); error != 0)
                ThrowDepotFileError("Could not look at " + Display(local), error);
            if (status.eKind != platform::EEntryKind::eFile && status.eKind != platform::EEntryKind::eMissing)
                ClearWay(local, "file");
            const bool bExists = status.eKind == platform::EEntryKind::eFile;
            planned.bCheck = bExists && bVerify && !node.IsPreserved() && !node.IsBackedUp();
            planned.bMissing = !bExists;
            m_Planned.push_back(std::move(planned));
        }
    } while (node.MoveToNextSibling());
}

void CLocalDepotCreator::CImpl::MakeDirectory(const std::string& local) {
    platform::CEntryStatus status;
    int error = m_Directory.Status(local, status);
    if (error == 0 && status.eKind != platform::EEntryKind::eDirectory &&
        status.eKind != platform::EEntryKind::eMissing)
        ClearWay(local, "directory");
    if (error == 0) error = m_Directory.CreateDirectories(local);
    if (error != 0) ThrowDepotFileError("Could not create directory " + Display(local), error);
    m_Folders.push_back(local);
}

void CLocalDepotCreator::CImpl::ClearWay(const std::string& local, const char* pszWhat) {
    if (int error = m_Directory.RemoveTree(local); error != 0)
        ThrowDepotFileError("Could not remove " + Display(local) + " to make room for the " + pszWhat + " of the depot",
                            error);
}

std::unique_ptr<CSClient::CBlockingSession> CLocalDepotCreator::CImpl::OpenExtraSession() {
    auto pSession = std::make_unique<CSClient::CBlockingSession>();
    uint32_t uFingerprint = 0;
    pSession->Connect(m_AuthTicketText, GetCellId(ci64CellIdMaxAgeUs, nullptr), m_uAppId, m_uNewVersion, &uFingerprint,
                      nullptr, nullptr);
    // A server with another image of this version would not match the
    // checksums read on the first session.
    if (uFingerprint != m_pManifest->GetFingerPrint()) return nullptr;
    return pSession;
}

void CLocalDepotCreator::CImpl::InstallFiles() {
    CDepotDownloader downloader(
        m_Directory, m_pChecksums->GetTable(), m_Session, [this] { return OpenExtraSession(); }, m_Options,
        [this](uint32_t uBytes, const std::string& display) {
            m_uBytesDownloaded += uBytes;
            if (m_Progress) m_Progress(uBytes, display);
        });
    std::vector<CDepotFileJob> toCheck;
    std::vector<size_t> checkedIndex;
    for (size_t i = 0; i < m_Planned.size(); ++i) {
        if (!m_Planned[i].bCheck) continue;
        toCheck.push_back(m_Planned[i].job);
        checkedIndex.push_back(i);
    }
    std::vector<const CDepotFileJob*> adopted;
    for (size_t uMismatch : downloader.FindMismatches(toCheck)) {
        CPlannedFile& planned = m_Planned[checkedIndex[uMismatch]];
        planned.bMissing = true;
        if (AdoptAsPartFile(planned.job)) adopted.push_back(&planned.job);
    }

    std::vector<CDepotFileJob> toFetch;
    for (const CPlannedFile& planned : m_Planned)
        if (planned.bMissing) toFetch.push_back(planned.job);
    try {
        downloader.Download(toFetch);
    } catch (...) {
        // A failed download leaves the previous file at its name (with the
        // blocks that did arrive); the next run checks it again.
        for (const CDepotFileJob* pJob : adopted) PutBack(*pJob);
        throw;
    }

    // Files checked or downloaded got their mode on the way; the others get
    // it here (nothing is written when it is right already).
    for (const CPlannedFile& planned : m_Planned) {
        if (planned.bCheck || planned.bMissing) continue;
        if (int error = m_Directory.SetMode(planned.job.local, planned.job.bReadOnly, planned.job.bExecutable);
            error != 0)
            ThrowDepotFileError("Failed to set file attributes of " + planned.job.display, error);
    }
    m_Planned.clear();
}

bool CLocalDepotCreator::CImpl::AdoptAsPartFile(const CDepotFileJob& job) {
    const std::string part = platform::PartFileName(job.local);
    platform::CEntryStatus status;
    if (m_Directory.Status(job.local, status) != 0 || status.eKind != platform::EEntryKind::eFile) return false;
    // A part file an earlier run left is kept: its good blocks serve as well.
    if (m_Directory.Status(part, status) != 0 || status.eKind == platform::EEntryKind::eFile) return false;
    if (status.eKind != platform::EEntryKind::eMissing && m_Directory.RemoveTree(part) != 0) return false;
    // The download writes into it, read-only or not. Should either step
    // fail, the file stays where it is and a new part file replaces it.
    if (m_Directory.SetMode(job.local, false, job.bExecutable) != 0) return false;
    return m_Directory.Rename(job.local, part) == 0;
}

void CLocalDepotCreator::CImpl::PutBack(const CDepotFileJob& job) {
    const std::string part = platform::PartFileName(job.local);
    platform::CEntryStatus status;
    if (m_Directory.Status(job.local, status) != 0 || status.eKind != platform::EEntryKind::eMissing) return;
    if (m_Directory.Status(part, status) != 0 || status.eKind != platform::EEntryKind::eFile) return;
    m_Directory.SetMode(part, job.bReadOnly, job.bExecutable);
    m_Directory.Rename(part, job.local);
}

void CLocalDepotCreator::CImpl::RemoveStrayPartFiles() {
    for (const std::string& folder : m_Folders) {
        std::vector<platform::CDirectoryEntry> entries;
        if (m_Directory.List(folder, entries) != 0) continue;
        for (const platform::CDirectoryEntry& entry : entries) {
            const std::string local = Join(folder, entry.name);
            if (platform::IsPartFileName(entry.name) && !IsExcludedLocal(local)) m_Directory.RemoveTree(local);
        }
    }
}

void CLocalDepotCreator::CImpl::RemoveObsoleteFolders() {
    m_KeptFolders.clear();
    if (!m_pOldManifest) return;
    // Letter case is ignored when folders are compared: on a file system
    // that ignores it, an old "Data" is the new "data".
    std::set<std::string> newFolders;
    ForEachNodeBelow(*m_pManifest, 0, [&](const CManifestIterator& node) {
        if (node.IsDir()) newFolders.insert(LowerCaseAscii(RelativePath(node)));
    });
    // The old version's folders the new one lacks, and the files it
    // installed: not those it left to the user (keep-local, backed up) or
    // never wrote (excluded).
    std::vector<std::string> obsolete;
    std::set<std::string> installed;
    ForEachNodeBelow(*m_pOldManifest, 0, [&](const CManifestIterator& node) {
        const std::string relative = RelativePath(node);
        std::string local;
        if (!common::NormaliseRelativeName(relative, local).empty()) return;
        if (node.IsDir() && newFolders.count(LowerCaseAscii(relative)) == 0)
            obsolete.push_back(local);
        else if (node.IsFile() && !node.IsPreserved() && !node.IsBackedUp() && !IsExcluded(relative, m_ExcludePatterns))
            installed.insert(local);
    });
    const std::set<std::string> obsoleteSet(obsolete.begin(), obsolete.end());
    std::stable_sort(obsolete.begin(), obsolete.end(),
                     [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });

    for (const std::string& folder : obsolete) {
        platform::CEntryStatus status;
        if (IsExcludedHere(folder) || m_Directory.Status(folder, status) != 0 ||
            status.eKind != platform::EEntryKind::eDirectory)
            continue;
        std::vector<platform::CDirectoryEntry> entries;
        if (m_Directory.List(folder, entries) != 0) continue;
        std::vector<std::string> ours;
        bool bForeign = false;    // holds something the old version did not install
        bool bKeptChild = false;  // holds an obsolete folder kept on its own turn
        for (const platform::CDirectoryEntry& entry : entries) {
            const std::string local = Join(folder, entry.name);
            const bool bFile = entry.eKind == platform::EEntryKind::eFile;
            if (IsExcludedLocal(local))
                bForeign = true;
            else if ((bFile && (installed.count(local) != 0 || platform::IsPartFileName(entry.name))) ||
                     platform::IsTemporaryOfDeadProcess(entry.name))
                ours.push_back(local);
            else if (entry.eKind == platform::EEntryKind::eDirectory && obsoleteSet.count(local) != 0)
                bKeptChild = true;
            else
                bForeign = true;
        }
        if (bForeign || bKeptChild) {
            // Kept; what the download left there goes all the same.
            for (const std::string& local : ours)
                if (platform::IsPartFileName(local)) m_Directory.RemoveTree(local);
            if (bForeign) m_KeptFolders.push_back(Display(folder));
            continue;
        }
        // Removal is tidying: a failure leaves the folder (and anything
        // added meanwhile stops the last step).
        for (const std::string& local : ours) m_Directory.RemoveTree(local);
        m_Directory.RemoveEmptyDirectory(folder);
    }
}

// ---------------------------------------------------------------------------

CLocalDepotCreator::CLocalDepotCreator(const CDepotFolder& localRoot, uint32_t uAppId, uint32_t uNewVersion,
                                       uint32_t uOldVersion, const std::string& authTicketText,
                                       const std::string& publicKeyHex, const std::string& excludeListName1,
                                       const std::string& excludeListName2, DepotProgressCallback progress,
                                       const CTransferOptions& options)
    : m_pImpl(std::make_unique<CImpl>(localRoot, uAppId, std::move(progress), options)) {
    CImpl& impl = *m_pImpl;
    impl.m_AuthTicketText = authTicketText;
    impl.m_uNewVersion = uNewVersion;
    impl.Open();
    // Construction only reads: what the upgrade removes is removed by Install,
    // so that the caller can still decide not to install (for want of space)
    // with the local files as they were.
    if (uOldVersion != uNewVersion) impl.PlanPurge(uNewVersion, uOldVersion, authTicketText, publicKeyHex);
    OpenDepotVersion(impl.m_Session, authTicketText, uAppId, uNewVersion, publicKeyHex, nullptr, impl.m_pManifest,
                     impl.m_pChecksums);
    impl.m_pFetcher = std::make_unique<CDepotFileFetcher>(impl.m_Session, impl.m_pChecksums->GetTable());
    impl.m_bDeleteEverything = uOldVersion != uNewVersion && impl.m_pManifest->DeleteLocalDepotOnVersionChange();
    impl.ReadExcludeList(excludeListName1, excludeListName2);
    // Every name is checked before anything changes: a name this system
    // cannot hold would otherwise stop the installation halfway, at every run.
    CheckManifestPaths(*impl.m_pManifest, uAppId, impl.m_bLowerCase, impl.m_ExcludePatterns, platform::LocalNameProblem);
    impl.Walk(0, false, true);
}

CLocalDepotCreator::~CLocalDepotCreator() = default;

void CLocalDepotCreator::Install(bool bVerifyExistingFiles) {
    CImpl& impl = *m_pImpl;
    try {
        impl.Purge();
        if (impl.m_bDeleteEverything) impl.DeleteEverything();
        impl.m_bDeleteEverything = false;
        impl.m_Folders.assign(1, "");
        impl.m_Planned.clear();  // what a failed attempt planned
        impl.Walk(0, bVerifyExistingFiles, false);
        impl.InstallFiles();
        impl.RemoveStrayPartFiles();
        impl.RemoveObsoleteFolders();
    } catch (const CNoContentServerAvailableException& e) {
        // A server dropped for its bytes is gone from the ticket cache, so
        // the next attempt finds no server at all: the reason is still the
        // one an earlier attempt saw.
        const std::string text = e.what();
        if (const size_t uAt = text.find(cszServerDroppedBecause); uAt != std::string::npos) {
            impl.m_LastDropReason = text.substr(uAt);
            throw;
        }
        if (impl.m_LastDropReason.empty()) throw;
        throw CNoContentServerAvailableException(text + impl.m_LastDropReason);
    }
}

const std::vector<std::string>& CLocalDepotCreator::GetKeptFolders() const noexcept { return m_pImpl->m_KeptFolders; }

uint64_t CLocalDepotCreator::GetBytesToDownload() const noexcept { return m_pImpl->m_uBytesToDownload; }

uint64_t CLocalDepotCreator::GetBytesDownloaded() const noexcept { return m_pImpl->m_uBytesDownloaded; }

}  // namespace Varn
