#include "updater/self/PackageDownload.h"

#include <memory>
#include <mutex>
#include <vector>

#include "blob/IRegistry.h"
#include "session/PublicContentServerCommands.h"
#include "core/CRuntimeError.h"
#include "discovery/CellSelection.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/ServerAddressCache.h"
#include "core/CMallocedBlock.h"
#include "updater/self/BootstrapperFiles.h"

namespace updater {

namespace {

// Public content servers asked for packages: filled once per process.
constexpr uint32_t cuMaxPublicContentServers = 3;

struct CPublicContentServerList {
    std::mutex m_Lock;
    std::vector<common::CIPAddrPort> m_Servers;
};

CPublicContentServerList& PublicContentServers() {
    static CPublicContentServerList s_List;
    return s_List;
}

const common::CIPAddrPort cAnyServer(common::cu32NoIPAddr, 0);

}  // namespace

void DownloadPackageFile(const std::string& packageFileName, PackageProgressCallback progress) {
    std::unique_ptr<Varn::CRSAVerifier> pVerifier = Varn::GetInstancePublicKey(cAnyServer);

    std::vector<common::CIPAddrPort> servers;
    uint32_t uCellId = Varn::cuUnknownCellId;
    {
        CPublicContentServerList& list = PublicContentServers();
        std::lock_guard<std::mutex> guard(list.m_Lock);
        if (list.m_Servers.empty()) {
            uCellId = Varn::GetCellId(Varn::ci64CellIdMaxAgeUs, nullptr);
            Varn::GetContentServersForCell(cAnyServer, list.m_Servers, cuMaxPublicContentServers, uCellId, nullptr);
            if (list.m_Servers.empty()) throw CKorvoUnavailableException();
        }
        servers = list.m_Servers;
    }

    Varn::PublicContentServerCommands::ProgressCallback callback;
    if (progress != nullptr) callback = progress;
    common::CMallocedBlock file;
    bool bDone = false;
    for (const common::CIPAddrPort& server : servers) {
        try {
            Varn::PublicContentServerCommands::GetFile(server, packageFileName, uCellId, file, *pVerifier, callback,
                                                       nullptr);
            bDone = true;
            break;
        } catch (const Varn::CGetFileSignatureVerificationException&) {
            // The stored instance key may be stale: forget it and ask a
            // config server for the current one before the next server.
            std::shared_ptr<common::IRegistry> registry = Varn::GetDiscoveryRegistry();
            if (registry->ValueExists("", Varn::cszInstancePublicKeyValue))
                registry->DeleteValue("", Varn::cszInstancePublicKeyValue);
            pVerifier = Varn::GetInstancePublicKey(cAnyServer);
        } catch (const std::exception&) {
            // Try the next server.
        }
    }
    if (!bDone) throw CKorvoUnavailableException();

    // Written beside and renamed over: whatever is at the name (an old file,
    // a link) is replaced, never written through or changed.
    WriteWholeFile(packageFileName, file.Get(), file.Size());
}

}  // namespace updater
