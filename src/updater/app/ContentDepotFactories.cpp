/*
 * Binds the updater's depot interfaces to the content layer: each factory returns a callable that
 * builds a wrapper around Varn::CLocalDepotCreator or Varn::CSimpleDepotConnection, and each
 * wrapper forwards every call unchanged. The wrappers sit in an unnamed namespace, so code outside
 * this file sees them only through IPreparedDepot and IDepotFileSource.
 */
#include "updater/app/IPreparedDepot.h"

#include "install/CLocalDepotCreator.h"
#include "install/CSimpleDepotConnection.h"

namespace updater {

namespace {

class CContentPreparedDepot final : public IPreparedDepot {
public:
    // Unpacks the argument bundle into the creator's constructor in its parameter order; the
    // transfer options come from the factory, not from args.
    CContentPreparedDepot(const CDepotCreatorArgs& args, const Varn::CTransferOptions& transfer)
        : m_Creator(args.folder, args.uDepotId, args.uNewVersion, args.uOldVersion, args.authTicket,
                    args.publicKeyHex, args.excludeListName1, args.excludeListName2, args.progress, transfer) {}
    void Install(bool bVerifyExistingFiles) override { m_Creator.Install(bVerifyExistingFiles); }
    uint64_t GetBytesToDownload() const override { return m_Creator.GetBytesToDownload(); }
    std::vector<std::string> GetKeptFolders() const override { return m_Creator.GetKeptFolders(); }

private:
    Varn::CLocalDepotCreator m_Creator;
};

class CContentFileSource final : public IDepotFileSource {
public:
    CContentFileSource(uint32_t uAppId, uint32_t uVersion, const std::string& authTicket,
                       const std::string& publicKeyHex, const std::string& clientText)
        : m_Connection(uAppId, uVersion, authTicket, publicKeyHex, clientText.c_str()) {}
    bool ReadFileFromServer(const std::string& depotPath, const std::string& localPath,
                            const std::function<void(uint32_t, uint32_t)>& progress) override {
        return m_Connection.ReadFileFromServer(depotPath, localPath, progress);
    }

private:
    Varn::CSimpleDepotConnection m_Connection;
};

}  // namespace

DepotCreatorFactory ContentDepotCreatorFactory(const Varn::CTransferOptions& transfer) {
    // The lambda captures transfer by value, so every depot this factory makes uses the options
    // given when the factory was made.
    return [transfer](const CDepotCreatorArgs& args) {
        return std::make_unique<CContentPreparedDepot>(args, transfer);
    };
}

DepotFileSourceFactory ContentDepotFileSourceFactory() {
    return [](uint32_t uAppId, uint32_t uVersion, const std::string& authTicket, const std::string& publicKeyHex,
              const std::string& clientText) {
        return std::make_unique<CContentFileSource>(uAppId, uVersion, authTicket, publicKeyHex, clientText);
    };
}

}  // namespace updater
