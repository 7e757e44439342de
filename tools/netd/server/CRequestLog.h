// The log of korvo-netd: one line per request and per event, to a file or to
// standard output:
//
//   <time> <level> <role> <peer> <text>      a request, a connection's end
//   <time> <level> <source> <text>           an event (netd, health, config)
//
// <time> is ISO 8601 UTC with milliseconds ("2026-12-14T00:15:02.123Z"),
// <level> one of error, warn, info, debug. Lines below the level set
// (default info) are not written: a file-blocks reply is one debug line,
// the traffic of a connection one info line when it ends.
//
// Peer bytes may end up in a line, so every control character of a line
// becomes '?': the log stays one printable line per entry. Each line is
// flushed at once, so that tests and tail -f see it when it is written.
// Thread-safe. The constructor throws common::CRuntimeError "Cannot open
// request log <path>".
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "net/CIPAddrPort.h"

namespace netd {

enum class ELogLevel { eError = 0, eWarn = 1, eInfo = 2, eDebug = 3 };

// "error", "warn", "info", "debug"; nullopt for anything else.
std::optional<ELogLevel> ParseLogLevel(const std::string& text);

class CRequestLog {
public:
    // Empty path: standard output; else the file, appended to.
    explicit CRequestLog(const std::string& path);
    ~CRequestLog();
    CRequestLog(const CRequestLog&) = delete;
    CRequestLog& operator=(const CRequestLog&) = delete;

    void SetLevel(ELogLevel eLevel) noexcept { m_eLevel.store(eLevel); }
    bool Writes(ELogLevel eLevel) const noexcept { return eLevel <= m_eLevel.load(); }

    // "<role> <peer> <text>"
    void Write(ELogLevel eLevel, const std::string& role, const common::CIPAddrPort& peer, const std::string& text);
    void Write(ELogLevel eLevel, const std::string& line);
    // At level info.
    void Write(const std::string& role, const common::CIPAddrPort& peer, const std::string& text) {
        Write(ELogLevel::eInfo, role, peer, text);
    }
    void Write(const std::string& line) { Write(ELogLevel::eInfo, line); }

private:
    std::mutex m_Lock;
    std::FILE* m_pFile = nullptr;
    bool m_bOwned = false;
    std::atomic<ELogLevel> m_eLevel{ELogLevel::eInfo};
};

}  // namespace netd
