// The content-server directory server (CSDS).
//
// Wire (big-endian): handshake u32 2 -> u8 accepted; request u32 L, L
// bytes: query 0 (form A: 21 bytes, form B: 25 bytes) or query 3 (1 byte);
// reply u32 N, N bytes: u16 count, then 16-byte entries (query 0: u32 id,
// public endpoint, session endpoint) or 6-byte endpoints (query 3).
#include "roles/ContentServerDirectoryRole.h"

#include <algorithm>
#include <memory>

#include "core/CRuntimeError.h"
#include "discovery/CellSelection.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/GeneralDirectoryServer.h"
#include "net/CNetworkException.h"
#include "net/LengthPrefixedFrame.h"
#include "roles/CContentServerList.h"
#include "roles/CPublicServerDirectory.h"
#include "roles/CServerHealth.h"
#include "roles/ContentServerRole.h"
#include "server/VersionHandshake.h"
#include "server/WireFields.h"

namespace netd {
namespace {

constexpr uint16_t cu16DefaultCSDSPort = 27032;

// A client's connection: version handshake, then one query.
class CCSDSSession : public ISession {
public:
    // Rotation is on unless netd.cfg sets ContentServerRotation to 0, and it is read once per
    // connection, so a change only affects later sessions.
    CCSDSSession(CNetdContext& context, const CPublicServerDirectory& directory)
        : m_Context(context), m_Directory(directory), m_Health(context.Shared<CServerHealth>()),
          m_bRotate(context.GetUnsigned("ContentServerRotation", 1) != 0) {}

    void Start(CReplyQueue& reply) override {
        if (m_Context.HasFault(EFault::eCsdsStall)) reply.Stall();
    }

    // Returns how many bytes it used, or 0 to wait for more data. The first call that uses any
    // bytes completes the handshake, and every frame after that is one query.
    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            size_t uTaken = AnswerVersionHandshake(pData, uSize, reply, Varn::cuCSDSProtocolVersion,
                                                   m_Context.HasFault(EFault::eCsdsRefuseVersion));
            m_bHandshakeDone = uTaken != 0;
            return uTaken;
        }
        // uWhole counts the 4-byte length prefix too, so it is 0 until the whole request has
        // arrived, and the request can be at most the cell-selection buffer size.
        size_t uWhole = common::WholeLengthPrefixedFrame(pData, uSize, Varn::cuCSDSCellSelectionBufferSize + 4);
        if (uWhole == 0) return 0;
        uint32_t uLength = static_cast<uint32_t>(uWhole - 4);
        common::CByteReader reader(pData + 4, uLength);
        uint8_t uQuery = 0;
        reader.ReadU8(uQuery);
        common::CByteWriter writer;
        const bool bStallReply = m_Context.HasFault(EFault::eCsdsStallReply);
        // Query 3 must be exactly the query byte. It lists the endpoints of the public servers
        // that health checks do not rule out.
        if (uQuery == Varn::eCSDSQueryCellSelectionServers && uLength == 1) {
            std::vector<CPublicServerInfo> servers = m_Directory.Answering(m_Health);
            // Capped at 1365 so the reply length stays at most 2 + 6 × 1365 = 8192 bytes.
            uint32_t uCount = static_cast<uint32_t>(std::min<size_t>(servers.size(), 1365));
            writer.BE32(2 + 6 * uCount);
            writer.BE16(static_cast<uint16_t>(uCount));
            for (uint32_t i = 0; i < uCount; ++i) AppendEndpoint(writer, servers[i].endpoint);
            reply.AddLast(std::move(writer.Bytes()), bStallReply, "query=3 count=" + std::to_string(uCount));
            return uWhole;
        }
        // The 21-byte body is the query byte, two single bytes, app id, version, u16 max, cell id
        // and an unused u32: 1+1+1+4+4+2+4+4 = 21. The 25-byte body adds a server id.
        if (uQuery != Varn::eCSDSQueryContentServers || (uLength != 21 && uLength != 25))
            throw common::CRuntimeError("bad request: query " + std::to_string(uQuery) + " length " + std::to_string(uLength));
        uint8_t uIgnored8 = 0, uForm = 0;
        uint16_t uMax = 0;
        // uServerId stays at cuAnyContentServerId when the 21-byte body leaves it out.
        uint32_t uAppId = 0, uAppVersion = 0, uCellId = 0, uIgnored = 0, uServerId = Varn::cuAnyContentServerId;
        reader.ReadU8(uIgnored8);
        reader.ReadU8(uForm);
        reader.ReadBE32(uAppId);
        reader.ReadBE32(uAppVersion);
        reader.ReadBE16(uMax);
        reader.ReadBE32(uCellId);
        reader.ReadBE32(uIgnored);
        if (uLength == 25) reader.ReadBE32(uServerId);

        // Each entry gets the same endpoint as both its public and its session address, so every
        // entry is u32 + 6 + 6 = 16 bytes.
        struct CEntry {
            uint32_t uId;
            common::CIPAddrPort first, second;
        };
        std::vector<CEntry> entries;
        std::string what;
        // The form byte picks the source, not the length. Form A takes up to uMax public servers
        // for the cell, and any other form asks the shared content-server list for servers holding
        // the app version, filtered by health and optionally rotated.
        if (uForm == Varn::eCSDSFormForCell) {
            for (const CPublicServerInfo& s : m_Directory.ForCell(uCellId, uMax, m_Health)) entries.push_back({s.uId, s.endpoint, s.endpoint});
            what = "query=0 form=A max=" + std::to_string(uMax) + " cell=" + std::to_string(uCellId);
        } else {
            for (const CContentServerEntry& s :
                 m_Context.Shared<CContentServerList>().Holding(uCellId, uAppId, uAppVersion, uServerId, uMax, m_Health, m_bRotate))
                entries.push_back({s.uId, s.endpoint, s.endpoint});
            what = "query=0 form=B max=" + std::to_string(uMax) + " cell=" + std::to_string(uCellId) + " app=" +
                   std::to_string(uAppId) + " version=" + std::to_string(uAppVersion);
        }
        // Under this fault one extra entry is added, either a copy of the last one or a zeroed
        // entry when none were found. The count is then one more than what was selected.
        if (m_Context.HasFault(EFault::eCsdsTooMany)) entries.push_back(entries.empty() ? CEntry{} : entries.back());
        uint32_t uCount = static_cast<uint32_t>(entries.size());
        // With no servers the reply is a bare zero length, with no u16 count after it.
        if (uCount == 0) {
            writer.BE32(0);
        } else {
            writer.BE32(2 + Varn::cuCSDSContentServerEntrySize * uCount);
            writer.BE16(static_cast<uint16_t>(uCount));
            for (const CEntry& entry : entries) {
                writer.BE32(entry.uId);
                AppendEndpoint(writer, entry.first);
                AppendEndpoint(writer, entry.second);
            }
        }
        reply.AddLast(std::move(writer.Bytes()), bStallReply, what + " count=" + std::to_string(uCount));
        return uWhole;
    }

    // A close before the handshake is a probe; after it with no query under
    // way (a health check) the session ends quietly; in the middle of a
    // query it is logged.
    void PeerClosed(size_t uPending, CReplyQueue& reply) override {
        // A close before the handshake only writes "probe" to the log and ends the session without
        // an error.
        if (!m_bHandshakeDone) return reply.Log("probe");
        // With nothing pending, this close is the end of a finished exchange, such as another
        // directory's health check.
        if (uPending == 0) return;
        throw common::CPeerGracefullyClosedConnectionCommException();
    }

private:
    CNetdContext& m_Context;
    const CPublicServerDirectory& m_Directory;
    const CServerHealth& m_Health;
    const bool m_bRotate;
    bool m_bHandshakeDone = false;
};

// The directory role. It shares the process-wide public server directory and content-server list,
// and gives each connection a CCSDSSession.
class CCSDSRole : public IRole {
public:
    CCSDSRole(CNetdContext& context, const CPublicServerDirectory& directory, CRoleAddress address)
        : m_Context(context), m_Directory(directory), m_Address(std::move(address)) {}

    std::string Name() const override { return "csds"; }
    CRoleAddress Address() const override { return m_Address; }
    void Announce(const common::CIPAddrPort& announced) override {
        m_Context.Announce(Varn::eServerKindContentServerDirectory, announced);
    }
    // Checks what it hands out: every public content server and content
    // server of the network description, wherever it runs.
    void Started(const common::CIPAddrPort&) override {
        CServerHealth& health = m_Context.Shared<CServerHealth>();
        const CPublicServerDirectory& directory = m_Directory;
        // The lambdas capture references to objects the context shares, so the checker reads the
        // current endpoints at every round and picks up servers announced after this point.
        health.Watch("public-content", Varn::cuPublicContentServerProtocolVersion,
                     [&directory] { return directory.Endpoints(); });
        CContentServerList& servers = m_Context.Shared<CContentServerList>();
        health.Watch("content-server", cuContentServerProtocolVersion, [&servers] { return servers.Endpoints(); });
    }
    std::unique_ptr<ISession> NewSession() override { return std::make_unique<CCSDSSession>(m_Context, m_Directory); }

private:
    CNetdContext& m_Context;
    const CPublicServerDirectory& m_Directory;
    CRoleAddress m_Address;
};

}  // namespace

// The CSDS has exactly one role. It listens at the ContentServerDirectory address from netd.cfg,
// with 27032 as the default port.
RoleList MakeContentServerDirectoryRoles(CNetdContext& context) {
    RoleList roles;
    roles.push_back(std::make_unique<CCSDSRole>(context, context.Shared<CPublicServerDirectory>(),
                                                RootRoleAddress(context, "ContentServerDirectory", cu16DefaultCSDSPort)));
    return roles;
}

}  // namespace netd
