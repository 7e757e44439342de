// Shared set-up of the discovery tests: a temporary directory that is the
// current directory (so a Korvo.cfg written there is the one the library
// reads), a blob registry in it standing in for the client registry, fresh
// process-wide caches, and scripted servers on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blob/CBlobRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "config/OfflineState.h"
#include "discovery/ServerAddressCache.h"
#include "net/CIPAddrPort.h"
#include "support/CTcpServer.h"
#include "net/CWSABUFWrapper.h"
#include "platform/SocketStartup.h"
#include "support/TestSupport.h"

namespace discoverytest {

// A server on a free port of 127.0.0.1 whose every connection runs serve.
class CScriptedServer {
public:
    explicit CScriptedServer(std::function<void(common::CTcpServerConnection&)> serve)
        : m_Server(common::MakeTcpHandlerFactory(std::move(serve))) {
        m_Server.Start(0);
    }
    common::CIPAddrPort Endpoint() const { return m_Server.GetEndpoint(); }
    common::CTcpServer& Server() { return m_Server; }

private:
    common::CTcpServer m_Server;
};

// An endpoint of 127.0.0.1 where nothing listens (connections are refused).
inline common::CIPAddrPort RefusingEndpoint() {
    common::CTcpServer server(common::MakeTcpHandlerFactory([](common::CTcpServerConnection&) {}));
    server.Start(0);
    common::CIPAddrPort endpoint = server.GetEndpoint();
    server.Stop();
    return endpoint;
}

// Reads the directory handshake and answers it.
inline void AnswerDirectoryHandshake(common::CTcpServerConnection& c, uint8_t uAnswer = 1) {
    c.ReceiveExactly(4);
    c.Wrapper().ExtractNextU32();
    c.Wrapper().FinishedExtracting();
    c.Wrapper().AppendU8(uAnswer);
    c.Send();
}

// Bytes of a directory reply listing the endpoints.
inline std::vector<uint8_t> DirectoryReply(const std::vector<common::CIPAddrPort>& endpoints) {
    std::vector<uint8_t> reply(6 + 6 * endpoints.size());
    uint32_t uLength = static_cast<uint32_t>(2 + 6 * endpoints.size());
    reply[0] = uint8_t(uLength >> 24);
    reply[1] = uint8_t(uLength >> 16);
    reply[2] = uint8_t(uLength >> 8);
    reply[3] = uint8_t(uLength);
    reply[4] = uint8_t(endpoints.size() >> 8);
    reply[5] = uint8_t(endpoints.size());
    for (size_t i = 0; i < endpoints.size(); ++i) endpoints[i].Serialize(&reply[6 + 6 * i]);
    return reply;
}

// A directory server that answers every request with the given raw reply
// bytes and remembers the last request's bytes (kind and extra).
class CScriptedDirectory {
public:
    explicit CScriptedDirectory(std::vector<uint8_t> reply)
        : m_Reply(std::move(reply)), m_Server([this](common::CTcpServerConnection& c) { Serve(c); }) {}
    common::CIPAddrPort Endpoint() const { return m_Server.Endpoint(); }
    std::vector<uint8_t> LastRequest() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_LastRequest;
    }
    int Requests() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_iRequests;
    }

private:
    void Serve(common::CTcpServerConnection& c) {
        AnswerDirectoryHandshake(c);
        uint32_t uLength = c.ReceiveLengthPrefixedMsg();
        std::vector<uint8_t> request(uLength);
        c.Wrapper().ExtractNext(request.data(), uLength);
        c.Wrapper().FinishedExtracting();
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_LastRequest = request;
            ++m_iRequests;
        }
        c.Wrapper().Append(m_Reply.data(), static_cast<uint32_t>(m_Reply.size()));
        c.Send();
    }

    std::vector<uint8_t> m_Reply;
    std::mutex m_Lock;
    std::vector<uint8_t> m_LastRequest;
    int m_iRequests = 0;
    CScriptedServer m_Server;
};

class CDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SocketStartup();
        m_pChangeDir = std::make_unique<korvotest::CChangeDir>(m_Dir.Path());
        WriteConfig("");
        m_pRegistry = std::make_shared<common::CBlobRegistry>(m_Dir / "ClientRegistry.blob", false, 1000);
        std::shared_ptr<common::CBlobRegistry> pRegistry = m_pRegistry;
        m_PreviousProvider = Varn::SetDiscoveryRegistryProvider([pRegistry] { return pRegistry; });
        Varn::UnloadAllServerAddressCaches();
    }
    void TearDown() override {
        Varn::UnloadAllServerAddressCaches();
        Varn::SetDiscoveryRegistryProvider(m_PreviousProvider);
        m_pChangeDir.reset();
        common::ResetMainConfigDatabase();
        platform::SocketCleanup();
    }

    // Replaces Korvo.cfg in the current directory and rereads it.
    void WriteConfig(const std::string& text) {
        korvotest::WriteFile(m_Dir / "Korvo.cfg", text);
        common::ResetMainConfigDatabase();
    }
    // Points the directory-server list at the endpoints.
    void UseDirectoryServers(const std::vector<common::CIPAddrPort>& endpoints, const std::string& extra = "") {
        std::string list;
        for (const common::CIPAddrPort& e : endpoints) list += (list.empty() ? "" : " ") + e.ToString();
        WriteConfig("GeneralDirectoryServer_FindServerIPAddrPorts=\"" + list + "\"\n" + extra);
    }

    korvotest::CTempDir m_Dir;
    std::unique_ptr<korvotest::CChangeDir> m_pChangeDir;
    std::shared_ptr<common::CBlobRegistry> m_pRegistry;
    Varn::RegistryProvider m_PreviousProvider;
};

}  // namespace discoverytest
