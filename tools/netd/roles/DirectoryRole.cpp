// The general directory server role: hands out the endpoints the other roles
// announced, by server kind.
//
// Wire (big-endian): handshake u32 version (2) -> u8 accepted; request u32
// length L (1..256), u8 kind, 4 selector bytes for kinds 0, 26 and 28;
// reply u32 length, u16 count, count * 6-byte endpoints.
#include <memory>

#include "IRole.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "discovery/GeneralDirectoryServer.h"
#include "net/CNetworkException.h"
#include "net/CSocket.h"
#include "platform/Socket.h"

namespace netd {
namespace {

// Most endpoints that fit a 256-byte reply: (256 - 2) / 6.
constexpr uint32_t cuMaxEndpointsPerReply = 42;
constexpr uint16_t cu16DefaultDirectoryPort = 27030;

bool KindHasSelector(uint8_t uKind) {
    return uKind == Varn::eServerKindMasterAuthentication || uKind == Varn::eServerKindOneMasterAuthentication ||
           uKind == Varn::eServerKindSlaveAuthentication;
}

// A client's connection: version handshake, then one request.
class CDirectorySession : public ISession {
public:
    CDirectorySession(CNetdContext& context, bool bRefuseVersion)
        : m_Context(context), m_bRefuseVersion(bRefuseVersion) {}

    void Start(CReplyQueue& reply) override {
        if (m_Context.HasFault("directory-stall")) reply.Stall();
    }

    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            if (uSize < 4) return 0;
            uint32_t uVersion = common::LoadBE32(pData);
            bool bAccept = !m_bRefuseVersion && uVersion == Varn::cuGeneralDirectoryProtocolVersion;
            if (!bAccept) reply.Log("handshake refused version " + std::to_string(uVersion));
            reply.Add({uint8_t(bAccept ? 1 : 0)});
            if (!bAccept) reply.Close();
            m_bHandshakeDone = true;
            return 4;
        }
        size_t uWhole = WholeLengthPrefixedMessage(pData, uSize, Varn::cuGeneralDirectoryReplyBufferSize);
        if (uWhole == 0) return 0;
        uint8_t uKind = pData[4];
        size_t uExtra = uWhole - 5;
        if (uExtra != (KindHasSelector(uKind) ? 4u : 0u))
            throw common::CRuntimeError("bad request: kind " + std::to_string(uKind) + " with " +
                                        std::to_string(uExtra) + " extra bytes");

        std::vector<common::CIPAddrPort> endpoints = m_Context.Announced(uKind);
        if (endpoints.size() > cuMaxEndpointsPerReply) endpoints.resize(cuMaxEndpointsPerReply);
        uint32_t uCount = static_cast<uint32_t>(endpoints.size());
        common::CByteWriter writer;
        writer.BE32(2 + uCount * common::cuSizeOfSerializedIPAddrPort);
        writer.BE16(static_cast<uint16_t>(uCount));
        for (const common::CIPAddrPort& e : endpoints) AppendEndpoint(writer, e);
        // Logged before the reply goes out, so a client that has its answer
        // finds the line already written.
        reply.Log("kind=" + std::to_string(uKind) + " count=" + std::to_string(uCount));
        reply.AddLast(std::move(writer.Bytes()), m_Context.HasFault("directory-stall-reply"));
        return uWhole;
    }

    void PeerClosed(size_t, CReplyQueue&) override { throw common::CPeerGracefullyClosedConnectionCommException(); }

private:
    CNetdContext& m_Context;
    bool m_bRefuseVersion;
    bool m_bHandshakeDone = false;
};

class CDirectoryRole : public IRole {
public:
    CDirectoryRole(CNetdContext& context, std::string name, uint16_t u16Port, bool bRefuseVersion)
        : m_Context(context), m_Name(std::move(name)), m_u16Port(u16Port), m_bRefuseVersion(bRefuseVersion) {}

    std::string Name() const override { return m_Name; }
    uint16_t Port() const override { return m_u16Port; }
    void Started(const common::CIPAddrPort& endpoint) override { m_Context.AddClientDirectoryServer(endpoint); }
    std::unique_ptr<ISession> NewSession() override {
        return std::make_unique<CDirectorySession>(m_Context, m_bRefuseVersion);
    }

private:
    CNetdContext& m_Context;
    std::string m_Name;
    uint16_t m_u16Port;
    bool m_bRefuseVersion;
};

// An endpoint where nothing listens: a bound socket without listen, so
// connects are refused, kept for the life of the process.
common::CIPAddrPort MakeRefusingEndpoint() {
    static common::CSocket s_Socket;
    if (!s_Socket.IsValid()) {
        s_Socket = common::CSocket(platform::CreateTcpSocket());
        if (!s_Socket.IsValid() || !platform::Bind(s_Socket.Get(), common::CIPAddrPort::FromOctets(127, 0, 0, 1, 0).m_u32IPAddr, 0))
            throw common::CRuntimeError("Cannot reserve a refusing port", common::cStaticText);
    }
    uint32_t u32Addr = 0;
    uint16_t u16Port = 0;
    if (!platform::GetLocalAddress(s_Socket.Get(), &u32Addr, &u16Port))
        throw common::CRuntimeError("Cannot read the refusing port", common::cStaticText);
    return common::CIPAddrPort(u32Addr, u16Port);
}

// Lists the refusing endpoint first in the client configuration.
class CRefusingDirectoryPlaceholder : public IRole {
public:
    explicit CRefusingDirectoryPlaceholder(CNetdContext& context) : m_Context(context) {}
    std::string Name() const override { return "directory-refusing"; }
    uint16_t Port() const override { return 0; }
    void Started(const common::CIPAddrPort&) override { m_Context.AddClientDirectoryServer(MakeRefusingEndpoint()); }
    bool Listens() const override { return false; }

private:
    CNetdContext& m_Context;
};

const int s_Faults = [] {
    CNetdContext::DescribeFault("directory-refuse-connection",
                                "list a directory server that refuses connections first in the client configuration");
    CNetdContext::DescribeFault("directory-refuse-version",
                                "list first a directory server that answers the version handshake with 0");
    CNetdContext::DescribeFault("directory-stall", "directory servers accept, then never read or write");
    CNetdContext::DescribeFault("directory-stall-reply",
                                "directory servers answer the handshake, send half the reply, then stall");
    return 0;
}();

CRoleRegistrar s_Directory("directory", 10, [](CNetdContext& context) {
    RoleList roles;
    if (context.HasFault("directory-refuse-connection"))
        roles.push_back(std::make_unique<CRefusingDirectoryPlaceholder>(context));
    if (context.HasFault("directory-refuse-version"))
        roles.push_back(std::make_unique<CDirectoryRole>(context, "directory-refusing-version", 0, true));
    roles.push_back(std::make_unique<CDirectoryRole>(
        context, "directory", context.GetPort("DirectoryServerPort", cu16DefaultDirectoryPort), false));
    return roles;
});

}  // namespace
}  // namespace netd
