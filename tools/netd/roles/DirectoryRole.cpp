// The general directory server role: hands out the endpoints the other roles
// announced, by server kind.
//
// Wire (big-endian): handshake u32 version (2) -> u8 accepted; request u32
// length L (1..256), u8 kind, 4 selector bytes for kinds 0, 26 and 28;
// reply u32 length, u16 count, count * 6-byte endpoints.
#include "roles/DirectoryRole.h"

#include <memory>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/GeneralDirectoryServer.h"
#include "net/CNetworkException.h"
#include "net/CSocket.h"
#include "net/LengthPrefixedFrame.h"
#include "platform/Socket.h"
#include "roles/CServerHealth.h"
#include "server/VersionHandshake.h"
#include "server/WireFields.h"

namespace netd {
namespace {

// Most endpoints that fit a 256-byte reply: (256 - 2) / 6.
constexpr uint32_t cuMaxEndpointsPerReply = 42;
constexpr uint16_t cu16DefaultDirectoryPort = 27030;

bool KindHasSelector(uint8_t uKind) {
    return uKind == Varn::eServerKindMasterAuthentication || uKind == Varn::eServerKindOneMasterAuthentication ||
           uKind == Varn::eServerKindSlaveAuthentication;
}

// The kinds the directory checks, with their health names and versions.
struct CCheckedKind {
    uint8_t uKind;
    const char* pszHealthKind;
    uint32_t uProtocolVersion;
};
constexpr CCheckedKind cCheckedKinds[] = {
    {Varn::eServerKindConfig, "config", Varn::cuConfigServerProtocolVersion},
    {Varn::eServerKindContentServerDirectory, "csds", Varn::cuCSDSProtocolVersion},
};

// The announced servers of a kind, without those found down (all of them
// when every one is).
std::vector<common::CIPAddrPort> AnsweringServers(CNetdContext& context, uint8_t uKind) {
    std::vector<common::CIPAddrPort> endpoints = context.Announced(uKind);
    for (const CCheckedKind& checked : cCheckedKinds)
        if (checked.uKind == uKind)
            return context.Shared<CServerHealth>().KeepAnswering(checked.pszHealthKind, std::move(endpoints),
                                                                 [](const common::CIPAddrPort& e) { return e; });
    return endpoints;
}

// A client's connection: version handshake, then one request.
class CDirectorySession : public ISession {
public:
    CDirectorySession(CNetdContext& context, bool bRefuseVersion)
        : m_Context(context), m_bRefuseVersion(bRefuseVersion) {}

    void Start(CReplyQueue& reply) override {
        if (m_Context.HasFault(EFault::eDirectoryStall)) reply.Stall();
    }

    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            size_t uTaken = AnswerVersionHandshake(pData, uSize, reply, Varn::cuGeneralDirectoryProtocolVersion,
                                                   m_bRefuseVersion);
            m_bHandshakeDone = uTaken != 0;
            return uTaken;
        }
        size_t uWhole = common::WholeLengthPrefixedFrame(pData, uSize, Varn::cuGeneralDirectoryReplyBufferSize);
        if (uWhole == 0) return 0;
        uint8_t uKind = pData[4];
        size_t uExtra = uWhole - 5;
        if (uExtra != (KindHasSelector(uKind) ? 4u : 0u))
            throw common::CRuntimeError("bad request: kind " + std::to_string(uKind) + " with " +
                                        std::to_string(uExtra) + " extra bytes");

        std::vector<common::CIPAddrPort> endpoints = AnsweringServers(m_Context, uKind);
        if (endpoints.size() > cuMaxEndpointsPerReply) endpoints.resize(cuMaxEndpointsPerReply);
        uint32_t uCount = static_cast<uint32_t>(endpoints.size());
        common::CByteWriter writer;
        writer.BE32(2 + uCount * common::cuSizeOfSerializedIPAddrPort);
        writer.BE16(static_cast<uint16_t>(uCount));
        for (const common::CIPAddrPort& e : endpoints) AppendEndpoint(writer, e);
        // Logged before the reply goes out, so a client that has its answer
        // finds the line already written.
        reply.Log("kind=" + std::to_string(uKind) + " count=" + std::to_string(uCount));
        reply.AddLast(std::move(writer.Bytes()), m_Context.HasFault(EFault::eDirectoryStallReply));
        return uWhole;
    }

    // A close after the handshake with no request under way (a health check
    // of another directory, or a client done with its requests) ends the
    // session quietly; one in the middle of a request is logged.
    void PeerClosed(size_t uPending, CReplyQueue&) override {
        if (m_bHandshakeDone && uPending == 0) return;
        throw common::CPeerGracefullyClosedConnectionCommException();
    }

private:
    CNetdContext& m_Context;
    bool m_bRefuseVersion;
    bool m_bHandshakeDone = false;
};

class CDirectoryRole : public IRole {
public:
    CDirectoryRole(CNetdContext& context, std::string name, CRoleAddress address, bool bRefuseVersion)
        : m_Context(context), m_Name(std::move(name)), m_Address(std::move(address)), m_bRefuseVersion(bRefuseVersion) {}

    std::string Name() const override { return m_Name; }
    CRoleAddress Address() const override { return m_Address; }
    void Announce(const common::CIPAddrPort& announced) override { m_Context.AddClientDirectoryServer(announced); }
    // Checks the servers it hands out, wherever they run (a directory made
    // only for a fault checks nothing).
    void Started(const common::CIPAddrPort&) override {
        if (m_bRefuseVersion) return;
        CNetdContext& context = m_Context;
        for (const CCheckedKind& checked : cCheckedKinds)
            context.Shared<CServerHealth>().Watch(checked.pszHealthKind, checked.uProtocolVersion,
                                                  [&context, uKind = checked.uKind] { return context.Announced(uKind); });
    }
    bool Described() const override { return !m_bRefuseVersion; }
    std::unique_ptr<ISession> NewSession() override {
        return std::make_unique<CDirectorySession>(m_Context, m_bRefuseVersion);
    }

private:
    CNetdContext& m_Context;
    std::string m_Name;
    CRoleAddress m_Address;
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
    CRoleAddress Address() const override { return LoopbackRoleAddress(Name()); }
    void Started(const common::CIPAddrPort&) override { m_Context.AddClientDirectoryServer(MakeRefusingEndpoint()); }
    bool Listens() const override { return false; }

private:
    CNetdContext& m_Context;
};

}  // namespace

RoleList MakeDirectoryRoles(CNetdContext& context) {
    RoleList roles;
    if (context.HasFault(EFault::eDirectoryRefuseConnection))
        roles.push_back(std::make_unique<CRefusingDirectoryPlaceholder>(context));
    if (context.HasFault(EFault::eDirectoryRefuseVersion))
        roles.push_back(std::make_unique<CDirectoryRole>(context, "directory-refusing-version",
                                                         LoopbackRoleAddress("--fault directory-refuse-version"), true));
    roles.push_back(std::make_unique<CDirectoryRole>(
        context, "directory", RootRoleAddress(context, "DirectoryServer", cu16DefaultDirectoryPort), false));
    return roles;
}

}  // namespace netd
