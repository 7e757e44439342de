#include "updater/CKorvoGameFileDownload.h"

#include <exception>

#include "config/OfflineState.h"
#include "core/CCommandStatusControl.h"
#include "core/CRuntimeError.h"
#include "discovery/ClientContentDescription.h"
#include "updater/CNetworkSession.h"
#include "platform/SocketStartup.h"

namespace updater {

bool CKorvoGameFileDownload::Init(uint32_t appId) {
    bool startedHere = false;
    try {
        ApplyNetworkSettings();
        if (platform::SocketStartup() != 0) throw common::CRuntimeError("WSAStartup failed", common::cStaticText);
        startedHere = true;
        Varn::SetOfflineState(2);
        common::CCommandStatusControl statusControl;
        auto& descriptions = Varn::GetClientContentDescriptionManager();
        descriptions.Refresh();
        std::vector<uint32_t> depotIds;
        for (const Varn::TAppFilesystem& filesystem : descriptions.GetAppRecord(appId).GetFilesystems())
            depotIds.push_back(filesystem.uAppId);
        for (uint32_t depotId : depotIds) {
            Varn::CAppRecord depot = descriptions.GetAppRecord(depotId);
            m_Connections.push_back({depot.GetAppId(), descriptions.GetAppPublicKeyText(depotId)});
        }
        return true;  // the socket layer stays started until Shutdown
    } catch (const std::exception& e) {
        m_ErrorText = e.what();
    } catch (...) {
        m_ErrorText = "Unkown";  // the text hosts have always been given
    }
    if (startedHere) platform::SocketCleanup();
    return false;
}

bool CKorvoGameFileDownload::DownloadFile(const char*, const char*, KorvoFileDownloadProgress, void*) {
    // Content-server sessions come with the depot installer; until then no
    // prepared depot can deliver a file.
    m_ErrorText = m_Connections.empty() ? "File not found" : "Content-server sessions are not available in this build";
    return false;
}

bool CKorvoGameFileDownload::Shutdown() {
    m_Connections.clear();
    platform::SocketCleanup();  // balances the start of Init
    return true;
}

}  // namespace updater
