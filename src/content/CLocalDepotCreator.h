// Brings one local directory to the state of one version of one depot:
// removes what an upgrade made obsolete, creates the directory tree,
// downloads every missing or wrong file from a content server and sets file
// attributes, driven by the version's manifest and verified with its signed
// checksum block.
//
// Local paths are the local root, "/", and the manifest path of a node with
// its backslashes turned into "/". Everything written or deleted stays inside
// the local root (no symbolic link is followed out of it). Downloads are
// verified piece by piece and go through "<name>.korvo-part" files, renamed
// over the target when complete (see CDepotFileFetcher.h). Read-only is the
// file's write permission; the hidden flag has no POSIX meaning and is
// ignored.
//
// Construction only reads: it plans the upgrade purge, reads the new manifest
// and checksums and the exclude list, counts the bytes to download (files
// missing or purged) and leaves the session logged in to the new version.
// Install then removes what the upgrade purges, creates the directory tree,
// checks existing files (when asked) on every core and downloads the missing
// and wrong ones over several sessions at once (see CDepotDownloader.h and
// CTransferOptions); the files are not synced, the caller syncs the directory
// once. Not thread-safe; one object per depot update.
//
// Throws the session, manifest and checksum failures of the content layer,
// common::CRuntimeError / CErrorCodeException for file operations, and
// CNoContentServerAvailableException when no content server can serve.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "content/CDepotDownloader.h"

namespace Varn {

// Called with the bytes just delivered (0 before an existing file is
// checked) and the local path they belong to.
using DepotProgressCallback = std::function<void(uint32_t uBytes, const std::string& localPath)>;

class CLocalDepotCreator {
public:
    // publicKeyHex: the application's public key (hex of DER) that signs the
    // checksum block. excludeListName1/2: "reslists\<name>\exclude.lst" is
    // looked up in the manifest, the first name first.
    CLocalDepotCreator(const std::string& localRoot, uint32_t uAppId, uint32_t uNewVersion, uint32_t uOldVersion,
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

    class CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace Varn
