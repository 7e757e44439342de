// The worker of one application update: runs on its own thread
// ("GameUpdateThread") and publishes percentage, status line, state and error
// text under a lock that the host's polling also takes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "threads/CThread.h"
#include "updater/app/LocalInstallUpdate.h"

namespace updater {

class CGameUpdateThread {
public:
    enum EState : uint32_t { eRunning = 1, eFinished = 2, eFailed = 3 };

    // What the thread runs between the start and the final state, given the
    // progress callback and its context; throws to fail the update.
    using Run = std::function<void(UpdateProgressCallback progress, void* context)>;

    // Starts the thread at once. Throws the thread's start exceptions.
    CGameUpdateThread(uint32_t appId, std::string installDirectory, std::string betaVersionPassword);
    // Runs run in place of the application update (tests).
    explicit CGameUpdateThread(Run run);
    CGameUpdateThread(const CGameUpdateThread&) = delete;
    CGameUpdateThread& operator=(const CGameUpdateThread&) = delete;

    // A consistent copy of percentage, status and state.
    uint32_t GetStatus(double& percentage, std::string& status);
    std::string GetErrorText();
    // Waits for the thread to end (tests; the updater never waits).
    void Wait();

private:
    void Body();
    void UpdateApplication(UpdateProgressCallback progress, void* context);
    static void OnProgress(double percentage, const char* status, void* context);

    std::mutex m_Lock;
    common::CThread m_Thread;
    double m_Percentage = 0.0;
    std::string m_Status;
    uint32_t m_uState = eRunning;
    std::string m_ErrorText;
    uint32_t m_uAppId;
    std::string m_InstallDirectory;
    std::string m_BetaVersionPassword;
    Run m_Run;
};

}  // namespace updater
