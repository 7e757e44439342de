#include "updater/app/CGameUpdateThread.h"

#include <exception>
#include <vector>

#include "config/OfflineState.h"
#include "core/CCommandStatusControl.h"
#include "core/CRuntimeError.h"
#include "discovery/ClientContentDescription.h"
#include "updater/CNetworkSession.h"
#include "session/CTicketCache.h"
#include "updater/app/LocalInstallUpdate.h"
#include "updater/app/UpdateSettings.h"

namespace updater {

namespace {
CDepotDescriptor Describe(Varn::CAppRecord& record, const std::string& mountName) {
    return {record.GetAppId(), record.GetInstallDirName(), record.GetLegacyInstallDirName(), record.GetName(),
            mountName};
}
}  // namespace

CGameUpdateThread::CGameUpdateThread(uint32_t appId, std::string installDirectory, std::string betaVersionPassword)
    : m_Thread("GameUpdateThread", true, common::CThread::ePriorityNormal),
      m_uAppId(appId),
      m_InstallDirectory(std::move(installDirectory)),
      m_BetaVersionPassword(std::move(betaVersionPassword)) {
    m_Run = [this](UpdateProgressCallback progress, void* context) { UpdateApplication(progress, context); };
    m_Thread.Start([this] { Body(); });
}

CGameUpdateThread::CGameUpdateThread(Run run)
    : m_Thread("GameUpdateThread", true, common::CThread::ePriorityNormal), m_uAppId(0), m_Run(std::move(run)) {
    m_Thread.Start([this] { Body(); });
}

uint32_t CGameUpdateThread::GetStatus(double& percentage, std::string& status) {
    std::lock_guard<std::mutex> guard(m_Lock);
    percentage = m_Percentage;
    status = m_Status;
    return m_uState;
}

std::string CGameUpdateThread::GetErrorText() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_ErrorText;
}

void CGameUpdateThread::Wait() { m_Thread.Join(); }

void CGameUpdateThread::OnProgress(double percentage, const char* status, void* context) {
    auto* self = static_cast<CGameUpdateThread*>(context);
    std::lock_guard<std::mutex> guard(self->m_Lock);
    self->m_Status = status != nullptr ? status : "";
    self->m_Percentage = percentage;
}

void CGameUpdateThread::UpdateApplication(UpdateProgressCallback progress, void* context) {
    // A directory that cannot be one fails before any network work.
    CheckInstallDirectory(m_InstallDirectory);
    CNetworkSession network;  // for the length of the worker body
    Varn::SetOfflineState(2);
    common::CCommandStatusControl statusControl;
    CLocalInstallEnvironment environment = DefaultLocalInstallEnvironment();
    const bool bForceCheck = ReadUpdateSettings().bForceCheck;
    auto& descriptions = Varn::GetClientContentDescriptionManager();
    // The versions to install come from the application records: ask for the
    // announced record first, so that a version published since the last run
    // is installed by this one and not only by the next.
    descriptions.Refresh();
    Varn::CAppRecord app = descriptions.GetAppRecord(m_uAppId);

    std::vector<CDepotDescriptor> depots;
    for (const Varn::TAppFilesystem& filesystem : app.GetFilesystems()) {
        // The mount name is checked by the update, before anything is written.
        if (filesystem.uAppId == m_uAppId) {
            depots.push_back(Describe(app, filesystem.mountName));
        } else {
            Varn::CAppRecord depotApp = descriptions.GetAppRecord(filesystem.uAppId);
            depots.push_back(Describe(depotApp, filesystem.mountName));
        }
    }
    // Sessions find their content servers through the user's ticket cache.
    Varn::EnsureLocalLogin("user");
    UpdateLocalInstall(depots, "user", m_uAppId, m_BetaVersionPassword, m_InstallDirectory, bForceCheck, false,
                       progress, context, environment);
}

void CGameUpdateThread::Body() {
    std::string error;
    try {
        m_Run(&CGameUpdateThread::OnProgress, this);
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Percentage = 100.0;
        m_Status.clear();
        m_uState = eFinished;
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unkown";  // the text hosts have always been given
    }
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Percentage = 0.0;
    m_Status.clear();
    m_uState = eFailed;
    m_ErrorText = error;
}

}  // namespace updater
