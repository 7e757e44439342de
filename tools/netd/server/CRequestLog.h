// The request log of korvo-netd: one line per request, to a file or to
// standard output, "<role> <peer> <text>".
//
// Peer bytes may end up in a line, so every control character of a line
// becomes '?': the log stays one printable line per entry. Each line is
// flushed at once, so that tests and tail -f see it when it is written.
// Thread-safe. The constructor throws common::CRuntimeError "Cannot open
// request log <path>".
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "net/CIPAddrPort.h"

namespace netd {

class CRequestLog {
public:
    // Empty path: standard output; else the file, appended to.
    explicit CRequestLog(const std::string& path);
    ~CRequestLog();
    CRequestLog(const CRequestLog&) = delete;
    CRequestLog& operator=(const CRequestLog&) = delete;

    // "<role> <peer> <text>"
    void Write(const std::string& role, const common::CIPAddrPort& peer, const std::string& text);
    void Write(const std::string& line);

private:
    std::mutex m_Lock;
    std::FILE* m_pFile = nullptr;
    bool m_bOwned = false;
};

}  // namespace netd
