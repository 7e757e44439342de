// The process-wide application updater handed out as "KorvoGameUpdater001".
// Never throws to the host. One update per object life. A start without an
// install directory (null or empty) is refused: StartUpdate answers false,
// GetLastErrorText "No installation folder was given", and a later start
// with a directory is still the object's one update.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "korvo/KorvoAPIUpdater.h"
#include "updater/app/CGameUpdateThread.h"

namespace updater {

class CKorvoGameUpdater final : public IKorvoGameUpdater {
public:
    bool StartUpdate(uint32_t appId, const char* installDirectory) override;
    uint32_t GetUpdateStatus(double* percentage, char* statusBuffer) override;
    const char* GetLastErrorText() override;
    void SetBetaVersionPassword(const char* password) override;

    // The worker, null before the first successful start (tests).
    CGameUpdateThread* GetWorker() { return m_pWorker; }
    // Starts the one worker with run in place of the application update
    // (tests); false when a worker was started before.
    bool StartRun(CGameUpdateThread::Run run);

private:
    bool Start(const std::function<std::unique_ptr<CGameUpdateThread>(const std::string& betaVersionPassword)>& make);

    std::mutex m_Lock;  // guards the worker pointer and the password
    // Never freed: the worker's thread may outlive every owner, and the
    // results must stay readable for the life of the process.
    CGameUpdateThread* m_pWorker = nullptr;
    std::string m_BetaVersionPassword;
    std::string m_RefusedText;  // why the last start was refused, before any worker
};

}  // namespace updater
