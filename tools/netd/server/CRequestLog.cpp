#include "server/CRequestLog.h"

#include "core/CRuntimeError.h"

namespace netd {

CRequestLog::CRequestLog(const std::string& path) {
    if (path.empty()) {
        m_pFile = stdout;
        return;
    }
    m_pFile = std::fopen(path.c_str(), "a");
    if (m_pFile == nullptr) throw common::CRuntimeError("Cannot open request log " + path);
    m_bOwned = true;
}

CRequestLog::~CRequestLog() {
    if (m_bOwned) std::fclose(m_pFile);
}

void CRequestLog::Write(const std::string& role, const common::CIPAddrPort& peer, const std::string& text) {
    Write(role + " " + peer.ToString() + " " + text);
}

void CRequestLog::Write(const std::string& line) {
    std::string clean = line;
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = '?';
    std::lock_guard<std::mutex> guard(m_Lock);
    std::fprintf(m_pFile, "%s\n", clean.c_str());
    std::fflush(m_pFile);
}

}  // namespace netd
