// A test server on 127.0.0.1 that plays a fixed script on every connection:
// it writes the given pieces one send at a time, pausing between them so the
// client sees them arrive separately, and then ends the connection the
// chosen way.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/CCommandStatusControl.h"
#include "support/CTcpServer.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"

namespace korvotest {

class CScriptedPeer {
public:
    enum EEnd {
        eClose,  // graceful close
        eReset,  // close with a reset
        eHold,   // keep the connection open until the server stops
    };

    explicit CScriptedPeer(std::vector<std::string> pieces, EEnd end = eClose, int pauseMs = 2)
        : m_Server(common::MakeTcpHandlerFactory([pieces, end, pauseMs](common::CTcpServerConnection& c) {
              for (const std::string& piece : pieces) {
                  c.Wrapper().Append(piece.data(), static_cast<uint32_t>(piece.size()));
                  c.Send();
                  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
              }
              if (end == eReset) {
                  // A reset that comes before the client has seen its
                  // connect complete is reported by the connect instead.
                  if (pieces.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                  common::SetSocketToAbortWhenClosed(c.Socket());
              }
              while (end == eHold && !c.IsStopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          })) {
        m_Server.Start();
    }

    // Every byte as its own piece.
    static std::vector<std::string> OneByteEach(const std::string& bytes) {
        std::vector<std::string> pieces;
        for (char c : bytes) pieces.emplace_back(1, c);
        return pieces;
    }

    common::CIPAddrPort Endpoint() const { return m_Server.GetEndpoint(); }
    common::CTcpServer& Server() { return m_Server; }

private:
    common::CTcpServer m_Server;
};

// "\x00\x00\x00\x05hello" style framing of a body.
inline std::string LengthPrefixed(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string s{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return s + body;
}

}  // namespace korvotest
