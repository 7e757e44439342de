// The process-wide single-file downloader handed out as
// "KorvoGameFileDownload001". Runs on the caller's thread; call from one
// thread at a time. Never throws to the host.
//
// Init prepares one connection per depot of the application (in the order
// of the application's file systems) and keeps the socket layer started until
// Shutdown; DownloadFile asks the connections in that order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvo/KorvoAPIUpdater.h"
#include "updater/app/IPreparedDepot.h"

namespace updater {

class CKorvoGameFileDownload final : public IKorvoGameFileDownload {
public:
    // Connections come from the content layer unless a factory is given (tests).
    explicit CKorvoGameFileDownload(DepotFileSourceFactory factory = {});

    bool Init(uint32_t appId) override;
    bool DownloadFile(const char* depotFileName, const char* localFileName, KorvoFileDownloadProgress progress,
                      void* context) override;
    bool Shutdown() override;
    const char* GetLastErrorText() override { return m_ErrorText.c_str(); }
    void SetClientText(const char* text) override { m_ClientText = text != nullptr ? text : ""; }

    size_t GetConnectionCount() const noexcept { return m_Connections.size(); }
    // Appends a prepared connection as Init would (tests).
    void AddConnection(std::unique_ptr<IDepotFileSource> pConnection) { m_Connections.push_back(std::move(pConnection)); }

private:
    DepotFileSourceFactory m_Factory;
    std::vector<std::unique_ptr<IDepotFileSource>> m_Connections;
    std::string m_ErrorText;
    std::string m_ClientText;
    // Starts of the socket layer that Shutdown still has to balance.
    uint32_t m_uSocketStarts = 0;
};

}  // namespace updater
