/*
 * Opens one depot version and downloads single named files from it. The constructor resolves the
 * version, opens the session and loads the manifest and checksums through OpenDepotVersion, then
 * builds one CDepotFileFetcher on that session and checksum table. ReadFileFromServer looks a file
 * up in the manifest, opens the target's directory and hands the fetcher that directory and the
 * leaf name, so all writes go through that one directory handle.
 */
#include "install/CSimpleDepotConnection.h"

#include <algorithm>

#include "session/CBlockingSession.h"
#include "formats/CCacheFileFixedChecksum.h"
#include "install/CDepotFileFetcher.h"
#include "formats/CManifestBin.h"
#include "core/CRuntimeError.h"
#include "discovery/ClientContentDescription.h"
#include "platform/InstallDirectory.h"

namespace Varn {

class CSimpleDepotConnection::CImpl {
public:
    // Set by the constructor and not read again in this file.
    uint32_t m_uAppId = 0;
    // Declared before m_pFetcher, so it is destroyed after the fetcher it was given to.
    CSClient::CBlockingSession m_Session;
    std::unique_ptr<CManifestBin> m_pManifest;
    std::unique_ptr<CCacheFileFixedChecksum> m_pChecksums;
    std::unique_ptr<CDepotFileFetcher> m_pFetcher;
};

CSimpleDepotConnection::CSimpleDepotConnection(uint32_t uAppId, uint32_t uVersion, const std::string& authTicketText,
                                               const std::string& publicKeyHex, const char* pszClientText)
    : m_pImpl(std::make_unique<CImpl>()) {
    m_pImpl->m_uAppId = uAppId;
    // "The current version": the one the client's content description
    // record announces for the application.
    if (uVersion == cuCurrentDepotVersion)
        uVersion = GetClientContentDescriptionManager().GetAppRecord(uAppId).GetCurrentVersionId();
    OpenDepotVersion(m_pImpl->m_Session, authTicketText, uAppId, uVersion, publicKeyHex, pszClientText,
                     m_pImpl->m_pManifest, m_pImpl->m_pChecksums);
    // Needs m_pChecksums already filled by OpenDepotVersion; every later fetch is checked against
    // this table.
    m_pImpl->m_pFetcher = std::make_unique<CDepotFileFetcher>(m_pImpl->m_Session, m_pImpl->m_pChecksums->GetTable());
}

CSimpleDepotConnection::~CSimpleDepotConnection() = default;

bool CSimpleDepotConnection::ReadFileFromServer(const std::string& depotPath, const std::string& localPath,
                                                FileProgressCallback progress) {
    std::string manifestPath = depotPath;
    // The manifest names paths with backslashes, so "bin/a.dll" is looked up as "bin\a.dll"; a
    // path already using backslashes is unchanged.
    std::replace(manifestPath.begin(), manifestPath.end(), '/', '\\');
    const CManifestIterator node = m_pImpl->m_pManifest->GetIterator(manifestPath);
    if (!node.IsValid() || !node.IsFile()) return false;

    // The local file is named inside its own directory, which is then the
    // only place written: the part file beside it and the rename over it.
    const size_t slash = localPath.rfind('/');
    // "/f" splits into directory "/" and leaf "f", "d/f" into "d" and "f", and "f" into directory
    // "" and leaf "f".
    const std::string directory = slash == std::string::npos ? "" : localPath.substr(0, slash == 0 ? 1 : slash);
    const std::string leaf = slash == std::string::npos ? localPath : localPath.substr(slash + 1);
    // A trailing slash ("d/") gives an empty leaf, which names no file to write.
    if (leaf.empty() || leaf == "." || leaf == "..") throw common::CRuntimeError("Could not open file " + localPath);
    platform::CInstallDirectory target;
    if (int error = target.Open(directory); error != 0) ThrowDepotFileError("Could not open file " + localPath, error);
    platform::CEntryStatus status;
    // Only a directory is refused here; a failed status or any other kind of entry is left to the
    // fetcher.
    if (target.Status(leaf, status) == 0 && status.eKind == platform::EEntryKind::eDirectory)
        throw common::CRuntimeError("A directory with that name already exists!", common::cStaticText);

    const uint32_t uTotal = uint32_t(node.GetSize());
    uint32_t uSoFar = 0;
    // The callback gets each piece's bytes, and uSoFar adds them up so the caller sees a running
    // total against the file's size.
    m_pImpl->m_pFetcher->Fetch(target, leaf, localPath, node.GetFileId(), node.GetSize(), [&](uint32_t uBytes) {
        uSoFar += uBytes;
        if (progress) progress(uSoFar, uTotal);
    });
    return true;
}

}  // namespace Varn
