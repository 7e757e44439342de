#include "updater/app/CKorvoGameUpdater.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "updater/app/LocalInstallUpdate.h"

namespace updater {

namespace {
// The text handed out by GetLastErrorText stays valid until the next call.
std::mutex g_ReturnedTextLock;
std::string g_ReturnedText;

// Workers live until the process ends: their threads may outlive every
// owner, and their results must stay readable. They are kept here, reachable.
CGameUpdateThread* KeepForProcessLifetime(CGameUpdateThread* worker) {
    static std::mutex s_Lock;
    static auto* s_pWorkers = new std::vector<CGameUpdateThread*>;
    std::lock_guard<std::mutex> guard(s_Lock);
    s_pWorkers->push_back(worker);
    return worker;
}

const char* KeepReturnedText(std::string text) {
    std::lock_guard<std::mutex> guard(g_ReturnedTextLock);
    g_ReturnedText = std::move(text);
    return g_ReturnedText.c_str();
}
}  // namespace

bool CKorvoGameUpdater::StartUpdate(uint32_t appId, const char* installDirectory) {
    // No directory would put the install record and the depots at the root
    // of the file system: refused before anything starts, and the object can
    // still start an update with a directory.
    if (installDirectory == nullptr || installDirectory[0] == '\0') {
        try {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_pWorker == nullptr) m_RefusedText = cszNoInstallDirectory;
        } catch (...) {
        }
        return false;
    }
    return Start([&](const std::string& betaVersionPassword) {
        return std::make_unique<CGameUpdateThread>(appId, installDirectory != nullptr ? installDirectory : "",
                                                   betaVersionPassword);
    });
}

bool CKorvoGameUpdater::StartRun(CGameUpdateThread::Run run) {
    return Start([&](const std::string&) { return std::make_unique<CGameUpdateThread>(std::move(run)); });
}

bool CKorvoGameUpdater::Start(
    const std::function<std::unique_ptr<CGameUpdateThread>(const std::string& betaVersionPassword)>& make) {
    try {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_pWorker != nullptr) return false;
        m_pWorker = KeepForProcessLifetime(make(m_BetaVersionPassword).release());
        m_RefusedText.clear();
        return true;
    } catch (...) {
        return false;
    }
}

uint32_t CKorvoGameUpdater::GetUpdateStatus(double* percentage, char* statusBuffer) {
    try {
        CGameUpdateThread* worker;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            worker = m_pWorker;
        }
        if (worker == nullptr) return 0;
        double value = 0.0;
        std::string status;
        uint32_t state = worker->GetStatus(value, status);
        if (percentage != nullptr) *percentage = value;
        if (statusBuffer != nullptr) {
            size_t n = std::min<size_t>(status.size(), 259);
            std::memcpy(statusBuffer, status.data(), n);
            statusBuffer[n] = '\0';
        }
        return state;
    } catch (...) {
        return 0;
    }
}

const char* CKorvoGameUpdater::GetLastErrorText() {
    try {
        CGameUpdateThread* worker;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            worker = m_pWorker;
            if (worker == nullptr && !m_RefusedText.empty()) return KeepReturnedText(m_RefusedText);
        }
        if (worker == nullptr) return "Unknown";
        return KeepReturnedText(worker->GetErrorText());
    } catch (...) {
        return "Unknown";
    }
}

void CKorvoGameUpdater::SetBetaVersionPassword(const char* password) {
    try {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_BetaVersionPassword = password != nullptr ? password : "";
    } catch (...) {
    }
}

}  // namespace updater
