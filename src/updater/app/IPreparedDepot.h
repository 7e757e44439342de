// The seam between the local install update and the depot installer: a depot
// whose network preparation is done (construction of the real depot creator)
// and whose files can now be installed. A factory makes one per depot, so
// tests can hand the update a fake installer.
#pragma once

#include "install/CDepotDownloader.h"
#include "install/CLocalDepotCreator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace updater {

// Everything the depot installer is created with.
struct CDepotCreatorArgs {
    // The depot's folder: the installation directory, or its mount below it.
    Varn::CDepotFolder folder{""};
    uint32_t uDepotId = 0;
    uint32_t uNewVersion = 0;
    uint32_t uOldVersion = 0;
    std::string authTicket;
    std::string publicKeyHex;
    std::string excludeListName1;
    std::string excludeListName2;
    // Bytes just delivered (0 before an existing file is checked) and the
    // local path they belong to.
    std::function<void(uint32_t uBytes, const std::string& localPath)> progress;
};

class IPreparedDepot {
public:
    virtual ~IPreparedDepot() = default;
    // Installs every file; verify: check existing files too.
    virtual void Install(bool bVerifyExistingFiles) = 0;
    // Bytes of the files that are missing locally.
    virtual uint64_t GetBytesToDownload() const = 0;
    // Folders an upgrade no longer has that the last Install kept because
    // they hold what it did not install.
    virtual std::vector<std::string> GetKeptFolders() const { return {}; }
};

// Does the depot's network preparation; throws what the installer throws
// (CNoContentServerAvailableException when no content server can serve).
using DepotCreatorFactory = std::function<std::unique_ptr<IPreparedDepot>(const CDepotCreatorArgs& args)>;

// A prepared single-file connection to one version of one depot.
class IDepotFileSource {
public:
    virtual ~IDepotFileSource() = default;
    // False when the depot holds no file of that name.
    virtual bool ReadFileFromServer(const std::string& depotPath, const std::string& localPath,
                                    const std::function<void(uint32_t uBytesSoFar, uint32_t uTotal)>& progress) = 0;
};

using DepotFileSourceFactory =
    std::function<std::unique_ptr<IDepotFileSource>(uint32_t uAppId, uint32_t uVersion, const std::string& authTicket,
                                                    const std::string& publicKeyHex, const std::string& clientText)>;

// The factories over the content layer's depot creator and single-file
// connection.
DepotCreatorFactory ContentDepotCreatorFactory(const Varn::CTransferOptions& transfer = Varn::CTransferOptions());
DepotFileSourceFactory ContentDepotFileSourceFactory();

}  // namespace updater
