// Scripted content-server directory and public content servers for the CSDS
// and cell-selection tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "DiscoveryFixture.h"
#include "discovery/ServerAddressCache.h"
#include "net/SocketOps.h"
#include "unit/net/UnreachableServer.h"

namespace csdstest {

inline std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string BE16(uint16_t v) { return {char(v >> 8), char(v)}; }
inline std::string Endpoint6(const common::CIPAddrPort& e) {
    uint8_t bytes[6];
    e.Serialize(bytes);
    return std::string(reinterpret_cast<const char*>(bytes), 6);
}
// A query-0 entry: id, first endpoint, second endpoint.
inline std::string Entry(uint32_t id, const common::CIPAddrPort& first, const common::CIPAddrPort& second) {
    return BE32(id) + Endpoint6(first) + Endpoint6(second);
}
// u32 N, then the body.
inline std::string Reply(const std::string& body) { return BE32(uint32_t(body.size())) + body; }

// Answers the handshake with uAccept and every request with the raw reply;
// records each request (length prefix included).
class CScriptedCSDS {
public:
    explicit CScriptedCSDS(std::string reply, uint8_t uAccept = 1)
        : m_Reply(std::move(reply)), m_uAccept(uAccept),
          m_Server([this](common::CTcpServerConnection& c) { Serve(c); }) {}
    common::CIPAddrPort Endpoint() const { return m_Server.Endpoint(); }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Requests;
    }
    int Connections() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_iConnections;
    }

private:
    void Serve(common::CTcpServerConnection& c) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            ++m_iConnections;
        }
        c.ReceiveExactly(4);
        uint32_t uVersion = c.Wrapper().ExtractNextU32();
        c.Wrapper().FinishedExtracting();
        c.Wrapper().AppendU8(uVersion == 2 ? m_uAccept : 0);
        c.Send();
        if (m_uAccept == 0) return;
        uint32_t uLength = c.ReceiveLengthPrefixedMsg();
        std::string request = BE32(uLength) + std::string(reinterpret_cast<const char*>(c.Wrapper().ExtractGap(uLength)), uLength);
        c.Wrapper().FinishedExtracting();
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Requests.push_back(request);
        }
        c.Wrapper().Append(m_Reply.data(), uint32_t(m_Reply.size()));
        c.Send();
    }

    std::string m_Reply;
    uint8_t m_uAccept;
    std::mutex m_Lock;
    std::vector<std::string> m_Requests;
    int m_iConnections = 0;
    discoverytest::CScriptedServer m_Server;
};

// A public content server that answers the handshake and command 2 with its
// cell id.
class CScriptedCellServer {
public:
    explicit CScriptedCellServer(uint32_t uCellId)
        : m_Server([uCellId](common::CTcpServerConnection& c) {
              try {
                  c.ReceiveExactly(4);
              } catch (const std::exception&) {
                  return;  // a probe: connect and close
              }
              c.Wrapper().ExtractNextU32();
              c.Wrapper().FinishedExtracting();
              c.Wrapper().AppendU8(1);
              c.Send();
              c.ReceiveLengthPrefixedMsg();
              c.Wrapper().ExtractNextU32();
              c.Wrapper().FinishedExtracting();
              c.Wrapper().AppendU32(uCellId);
              c.Send();
          }) {}
    common::CIPAddrPort Endpoint() const { return m_Server.Endpoint(); }
    common::CTcpServer& Server() { return m_Server.Server(); }

private:
    discoverytest::CScriptedServer m_Server;
};

using korvotest::CUnreachableServer;

// Makes the CSDS cache hold exactly these endpoints (the last is tried first).
inline void SetCSDSCache(const std::vector<common::CIPAddrPort>& list) {
    Varn::CCSDSIPAddressCache& cache = Varn::GetCSDSIPAddressCache();
    cache.Lock();
    cache.SetList(list);
    cache.Unlock();
}

}  // namespace csdstest
