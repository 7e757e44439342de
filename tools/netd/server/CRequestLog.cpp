/*
 * Writes request-log lines to a file opened for append, or to standard output when no path is
 * given. Each line that passes the level filter in Writes gets the current time to the millisecond
 * and the level name. Control characters are replaced, and the line is written and flushed under a
 * mutex.
 */
#include "server/CRequestLog.h"

#include "core/CRuntimeError.h"
#include "time/CTime.h"

namespace netd {
namespace {

// Indexed by the numeric value of ELogLevel, so entry i names level i.
const char* const cszLevelNames[] = {"error", "warn", "info", "debug"};

}  // namespace

// Matching is exact and case-sensitive; any other text gives nullopt.
std::optional<ELogLevel> ParseLogLevel(const std::string& text) {
    for (int i = 0; i < 4; ++i)
        if (text == cszLevelNames[i]) return static_cast<ELogLevel>(i);
    return std::nullopt;
}

// Standard output is not owned, so the destructor leaves it open.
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

void CRequestLog::Write(ELogLevel eLevel, const std::string& role, const common::CIPAddrPort& peer,
                        const std::string& text) {
    if (Writes(eLevel)) Write(eLevel, role + " " + peer.ToString() + " " + text);
}

void CRequestLog::Write(ELogLevel eLevel, const std::string& line) {
    if (!Writes(eLevel)) return;
    std::string clean = BSL::CTime::Now().ToString(BSL::CUnpackedTime::ePrecisionMilliseconds) + " " +
                        cszLevelNames[static_cast<int>(eLevel)] + " " + line;
    // Replacing control characters, newlines and tabs included, keeps any text on one line.
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = '?';
    // Only the write itself is locked; formatting is done before the lock is taken.
    std::lock_guard<std::mutex> guard(m_Lock);
    std::fprintf(m_pFile, "%s\n", clean.c_str());
    std::fflush(m_pFile);
}

}  // namespace netd
