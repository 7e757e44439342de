// The process-wide single-file downloader handed out as
// "KorvoGameFileDownload001". Runs on the caller's thread; call from one
// thread at a time. Never throws to the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvo/KorvoAPIUpdater.h"

namespace updater {

class CKorvoGameFileDownload final : public IKorvoGameFileDownload {
public:
    bool Init(uint32_t appId) override;
    bool DownloadFile(const char* depotFileName, const char* localFileName, KorvoFileDownloadProgress progress,
                      void* context) override;
    bool Shutdown() override;
    const char* GetLastErrorText() override { return m_ErrorText.c_str(); }
    void SetClientText(const char* text) override { m_ClientText = text != nullptr ? text : ""; }

private:
    // One prepared depot: its application id and public key text.
    struct CDepotConnection {
        uint32_t uAppId;
        std::string publicKey;
    };
    std::vector<CDepotConnection> m_Connections;
    std::string m_ErrorText;
    std::string m_ClientText;
};

}  // namespace updater
