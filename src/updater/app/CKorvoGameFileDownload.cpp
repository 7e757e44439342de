/*
 * Implements the single-file downloader. Init looks up the application record, collects the app
 * ids of its file systems and opens one connection per depot, at the current version, through the
 * factory. DownloadFile tries the connections in order until one reads the file. Shutdown drops
 * the connections and balances Init's socket start. Each failure is stored as the text
 * GetLastErrorText returns, and the methods answer false instead of throwing.
 */
#include "updater/app/CKorvoGameFileDownload.h"

#include <exception>

#include "config/OfflineState.h"
#include "install/CSimpleDepotConnection.h"
#include "session/CTicketCache.h"
#include "core/CCommandStatusControl.h"
#include "core/CRuntimeError.h"
#include "discovery/ClientContentDescription.h"
#include "platform/SocketStartup.h"
#include "updater/CNetworkSession.h"

namespace updater {

CKorvoGameFileDownload::CKorvoGameFileDownload(DepotFileSourceFactory factory) : m_Factory(std::move(factory)) {
    if (!m_Factory) m_Factory = ContentDepotFileSourceFactory();
}

bool CKorvoGameFileDownload::Init(uint32_t appId) {
    // bStartedHere lets a failure after SocketStartup undo that start, so a failed Init leaves no
    // start for Shutdown to balance.
    bool bStartedHere = false;
    try {
        ApplyNetworkSettings();
        if (platform::SocketStartup() != 0) throw common::CRuntimeError("WSAStartup failed", common::cStaticText);
        bStartedHere = true;
        Varn::SetOfflineState(2);
        common::CCommandStatusControl statusControl;
        auto& descriptions = Varn::GetClientContentDescriptionManager();
        descriptions.Refresh();
        std::vector<uint32_t> depotIds;
        for (const Varn::TAppFilesystem& filesystem : descriptions.GetAppRecord(appId).GetFilesystems())
            depotIds.push_back(filesystem.uAppId);
        // Sessions find their content servers through the user's ticket cache.
        Varn::EnsureLocalLogin("user");
        for (uint32_t depotId : depotIds) {
            Varn::CAppRecord depot = descriptions.GetAppRecord(depotId);
            // The connection resolves "the current version" itself.
            m_Connections.push_back(m_Factory(depot.GetAppId(), Varn::cuCurrentDepotVersion, "user",
                                              descriptions.GetAppPublicKeyText(depotId), m_ClientText));
        }
        ++m_uSocketStarts;  // the socket layer stays started until Shutdown
        return true;
    } catch (const std::exception& e) {
        m_ErrorText = e.what();
    } catch (...) {
        m_ErrorText = "Unkown";  // the text hosts have always been given
    }
    if (bStartedHere) platform::SocketCleanup();
    return false;
}

bool CKorvoGameFileDownload::DownloadFile(const char* depotFileName, const char* localFileName,
                                          KorvoFileDownloadProgress progress, void* context) {
    try {
        const std::string depotPath = depotFileName != nullptr ? depotFileName : "";
        const std::string localPath = localFileName != nullptr ? localFileName : "";
        // Adapts the connections' two-argument progress to the host's callback, which also takes
        // the context; a null callback is skipped.
        auto onProgress = [progress, context](uint32_t uBytesSoFar, uint32_t uTotal) {
            if (progress != nullptr) progress(uBytesSoFar, uTotal, context);
        };
        // The first connection that reports the file wins; a connection that throws ends the
        // search, and its text becomes the error.
        for (auto& pConnection : m_Connections)
            if (pConnection->ReadFileFromServer(depotPath, localPath, onProgress)) return true;
        m_ErrorText = "File not found";
    } catch (const std::exception& e) {
        m_ErrorText = e.what();
    } catch (...) {
        m_ErrorText = "Unkown";  // the text hosts have always been given
    }
    return false;
}

bool CKorvoGameFileDownload::Shutdown() {
    // A second Shutdown, or one after a failed Init, finds no start to balance and only clears the
    // connections.
    m_Connections.clear();
    // Balances the start of Init, once.
    if (m_uSocketStarts > 0) {
        platform::SocketCleanup();
        --m_uSocketStarts;
    }
    return true;
}

}  // namespace updater
