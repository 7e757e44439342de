#include "updater/InterfaceObjects.h"

#include <cstring>
#include <mutex>
#include <string>

#include "korvo/KorvoAPIUpdater.h"

namespace updater {

namespace {

bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

class CKorvoGameUpdater final : public IKorvoGameUpdater {
public:
    bool StartUpdate(uint32_t, const char*) override {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_uState != 0) return false;
        m_uState = 3;
        m_ErrorText = "Application update is not built in";
        return true;
    }
    uint32_t GetUpdateStatus(double* percentage, char* status) override {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_uState == 0) return 0;
        if (percentage) *percentage = 0.0;
        if (status) status[0] = '\0';
        return m_uState;
    }
    const char* GetLastErrorText() override {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_uState == 0) return "Unknown";
        m_ReturnedText = m_ErrorText;
        return m_ReturnedText.c_str();
    }
    void SetBetaVersionPassword(const char* password) override { m_BetaPassword = password ? password : ""; }

private:
    std::mutex m_Lock;
    uint32_t m_uState = 0;
    std::string m_ErrorText;
    std::string m_ReturnedText;
    std::string m_BetaPassword;
};

class CKorvoGameFileDownload final : public IKorvoGameFileDownload {
public:
    bool Init(uint32_t) override {
        m_ErrorText = "Content download is not built in";
        return false;
    }
    bool DownloadFile(const char*, const char*, KorvoFileDownloadProgress, void*) override {
        m_ErrorText = "File not found";
        return false;
    }
    bool Shutdown() override { return true; }
    const char* GetLastErrorText() override { return m_ErrorText.c_str(); }
    void SetClientText(const char* text) override { m_ClientText = text ? text : ""; }

private:
    std::string m_ErrorText;
    std::string m_ClientText;
};

struct CInterfaces {
    CKorvoGameUpdater updater;
    CKorvoGameFileDownload fileDownload;
};

CInterfaces& Interfaces() {
    static CInterfaces s_Interfaces;  // built on first use, destroyed at unload
    return s_Interfaces;
}

}  // namespace

void* FindInterface(const char* interfaceVersion) {
    CInterfaces& objects = Interfaces();
    if (interfaceVersion == nullptr) return nullptr;
    if (EqualsIgnoringCase(interfaceVersion, "KorvoGameUpdater001"))
        return static_cast<IKorvoGameUpdater*>(&objects.updater);
    if (EqualsIgnoringCase(interfaceVersion, "KorvoGameFileDownload001"))
        return static_cast<IKorvoGameFileDownload*>(&objects.fileDownload);
    return nullptr;
}

}  // namespace updater
