// Brings one local directory to the state of one version of one depot:
// removes what an upgrade made obsolete, creates the directory tree,
// downloads every missing or wrong file from a content server and sets file
// modes, driven by the version's manifest and verified with its signed
// checksum block.
//
// Local paths are the local root, "/", and the manifest path of a node with
// its backslashes turned into "/". Everything written or deleted stays inside
// the local root (no symbolic link is followed out of it). The local root is
// a CDepotFolder: a folder below the installation directory (a mount) is
// reached from it without following a link, once, at construction; the
// installation directory itself is the caller's choice and followed as
// given. Downloads are verified piece by piece and go through
// "<name>.korvo-part" files (shortened for long names), renamed over the
// target when complete (see CDepotFileFetcher.h). Every file gets
// its published mode (platform::InstalledFileMode of the read-only and
// program bits); the hidden flag has no POSIX meaning and is ignored.
//
// Construction only reads: it plans the upgrade purge, reads the new manifest
// and checksums and the exclude list, checks that this system can hold every
// name the installation would create (one common::CRuntimeError listing those
// it cannot), counts the bytes to download (files missing, purged, or with
// something else at their name) and leaves the session logged in to the new
// version. Install then:
//   - removes what the upgrade purges;
//   - walks the manifest, parents first: whatever stands where a directory
//     or file belongs (a file where a directory belongs or the reverse, a
//     link, FIFO, socket or device) is removed, a link itself;
//   - checks existing files (when asked) on every core, each given its
//     published mode first; a file found wrong becomes its own part file
//     (unless an earlier part file is there), so that only its damaged
//     blocks are fetched (a failed download puts it back at its name);
//   - downloads the missing and wrong files over several sessions at once
//     (see CDepotDownloader.h and CTransferOptions) and gives every other
//     file its mode;
//   - removes the part files left in the depot's folders;
//   - on an upgrade, removes the old version's folders that the new one
//     lacks, deepest first, when they hold only what the old version
//     installed (and part or dead temporary files); a folder holding anything
//     else (the user's files, keep-local or backed-up files of the old
//     version, "Copy of" back-ups, excluded paths) is kept and listed in
//     GetKeptFolders. Excluded folders are never touched.
// Install may be called again after it failed. The files are not synced, the
// caller syncs the directory once. Not thread-safe; one object per depot
// update.
//
// Throws the session, manifest and checksum failures of the content layer,
// common::CRuntimeError / CErrorCodeException for file operations, and
// CNoContentServerAvailableException when no content server can serve.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "install/CDepotDownloader.h"

namespace platform {
class CInstallDirectory;
}

namespace Varn {

// The folder a depot installs into: the installation directory, or a folder
// below it that the depot mounts at.
struct CDepotFolder {
    // A folder opened as given, links and all (a caller's own directory).
    CDepotFolder(std::string folder) : installDirectory(folder), path(std::move(folder)) {}
    // path below installDirectory: installDirectory itself, or it, "/" and a
    // relative name (a mount, the separators "/" or "\"). A path that does
    // not start so is opened as given.
    static CDepotFolder Below(const std::string& installDirectory, const std::string& path);
    // installDirectory itself (mount "") or the folder mount names below it;
    // mount is already in the normal form of common::NormaliseRelativeName.
    static CDepotFolder Mounted(const std::string& installDirectory, const std::string& mount);

    std::string installDirectory;  // followed as given: the caller's choice
    std::string mount;             // "" or a relative name below it, never through a link
    std::string path;              // how messages name the folder
};

// Opens the depot's folder, creating what is missing: the installation
// directory by its path (platform::CreateDirectories), then every component
// of the mount from it through platform::CInstallDirectory, which neither
// follows nor creates anything through a link. A mount that is not a
// relative name ("..", absolute), or a link or non-directory at one of its
// components, throws common::CRuntimeError ("The folder DIR/music of depot
// 501 is a symbolic link (or has one on its way); a depot installs only
// into a real folder inside DIR"), other failures CErrorCodeException: a
// link there is the user's to remove, never followed and never replaced.
void OpenDepotFolder(const CDepotFolder& folder, uint32_t uDepotId, platform::CInstallDirectory& directory);

// Called with the bytes just delivered (0 before an existing file is
// checked) and the local path they belong to.
using DepotProgressCallback = std::function<void(uint32_t uBytes, const std::string& localPath)>;

class CLocalDepotCreator {
public:
    // publicKeyHex: the application's public key (hex of DER) that signs the
    // checksum block. excludeListName1/2: "reslists\<name>\exclude.lst" is
    // looked up in the manifest, the first name first.
    CLocalDepotCreator(const CDepotFolder& localRoot, uint32_t uAppId, uint32_t uNewVersion, uint32_t uOldVersion,
                       const std::string& authTicketText, const std::string& publicKeyHex,
                       const std::string& excludeListName1, const std::string& excludeListName2,
                       DepotProgressCallback progress, const CTransferOptions& options = CTransferOptions());
    virtual ~CLocalDepotCreator();
    CLocalDepotCreator(const CLocalDepotCreator&) = delete;
    CLocalDepotCreator& operator=(const CLocalDepotCreator&) = delete;

    // Installs every file; verify: also check existing files against the
    // signed checksums and fetch the wrong ones again.
    void Install(bool bVerifyExistingFiles);

    // Bytes of the files that do not exist locally (computed at construction).
    uint64_t GetBytesToDownload() const noexcept;
    // Bytes downloaded so far.
    uint64_t GetBytesDownloaded() const noexcept;
    // The obsolete folders the last Install kept because they hold
    // something the old version did not install (paths as the progress
    // shows them: root, "/", local name).
    const std::vector<std::string>& GetKeptFolders() const noexcept;

    class CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace Varn
