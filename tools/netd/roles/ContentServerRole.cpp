// The content servers of korvo-netd: sessions that open a stored depot
// version and read its manifest, checksum block, purge lists and file blocks
// (storage layout in CContentStorage.h).
//
// netd.cfg:
//   ContentServer.<id> Port=0 CellId=1 Fault=<name> AnnouncedAddress=127.0.0.1:<port>
//       one content server per namespace (<id>: its decimal server id, as
//       the content-server directory lists it); without any, one server,
//       id 1, in the root value "CellId" on port "ContentServerPort"
//       (default 0: a free one). Fault: one of the "cs-" faults below for
//       this server alone, without the prefix. AnnouncedAddress: the
//       endpoint the content-server directory lists for this server instead
//       of its own, such as a relay in front of it (127.0.0.1 only).
//   ContentServerCompressionLevel=1     zlib level of file blocks compressed
//                                       while serving (0..9): those of files
//                                       without a sound block file
//
// Wire (big-endian). Handshake: u32 7 -> u8 1 (0: refused, then close).
// Requests: u32 length L, then L bytes starting with a u8 command:
//   0 login          u32 client cell                    -> u8 1, u16 n, n bytes of server text
//   9/10 open        u32 client session, u32 message id, u32 depot, u32 version
//                    [10: u16 ticket length, ticket, 8 reserved bytes]
//                    [u8 text length, text]             -> u32 0, u32 message id, u8 result
//                    (0: stored, 1: not), and on 0: u32 session handle, u32 fingerprint
//   1 close          nothing more (L = 1)               -> the server closes
// and, on an open storage, after u32 session handle and u32 message id:
//   3 logout                         -> session, message id, u8 0
//   4 manifest, 6 checksums          -> session, message id, u8 0 (6: 1 when
//                                       absent), u32 total, chunks (CChunkedFileReply)
//   5 purge list  u32 older version  -> session, message id, u8 code (2: the
//                                       list follows, 1: none), u32 count, on 2 chunks
//   7 file blocks u32 file, u32 first block, u32 blocks, u8 0
//                                    -> CFileBlocksReply; an unknown file:
//                                       response 1 and no blocks
// Replies echo the request's message id. Requests are answered strictly in
// order, so a client may send the next before the current reply ends.
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>

#include "CBlockCompressor.h"
#include "CChunkedFileReply.h"
#include "CContentServerList.h"
#include "CContentStorage.h"
#include "CFileBlocksReply.h"
#include "IRole.h"
#include "core/CRuntimeError.h"
#include "net/CIPAddrPort.h"
#include "platform/FileSystem.h"

namespace netd {
namespace {

constexpr uint32_t cuContentServerProtocolVersion = 7;
// Longest request taken (an open-storage request carries a ticket).
constexpr uint32_t cuMaxRequest = 60000;

enum EContentServerCommand : uint8_t {
    eLogin = 0,
    eClose = 1,
    eLogout = 3,
    eReadManifest = 4,
    eReadPurgeList = 5,
    eReadChecksums = 6,
    eReadFileBlocks = 7,
    eOpenStorage = 9,
    eOpenStorageWithTicket = 10,
};

enum : uint8_t {
    cuLoginSucceeded = 1,
    cuResponseSucceeded = 0,
    cuOpenNotStored = 1,
    cuPurgeListAbsent = 1,
    cuPurgeListFollows = 2,
    cuChecksumsAbsent = 1,
    cuUnknownFile = 1,
};

// Test misbehaviours of a content server.
struct CContentServerFaults {
    bool bRefuseVersion = false;
    bool bStall = false;
    bool bStallReply = false;
    bool bCorruptBlock = false;
    std::optional<uint64_t> cutAfter;
    std::optional<uint32_t> compressionType;
    std::optional<uint32_t> loginReply;
    std::optional<uint32_t> openResult;

    // name: a fault without the "cs-" prefix, "cut-after:100" for one with a number.
    void Add(const std::string& name) {
        size_t uColon = name.find(':');
        std::string base = name.substr(0, uColon);
        std::optional<uint32_t> number;
        if (uColon != std::string::npos) number = ParseConfigU32("fault " + name, name.substr(uColon + 1));
        if (!number && base == "refuse-version") bRefuseVersion = true;
        else if (!number && base == "stall") bStall = true;
        else if (!number && base == "stall-reply") bStallReply = true;
        else if (!number && base == "corrupt-block") bCorruptBlock = true;
        else if (number && base == "cut-after") cutAfter = *number;
        else if (number && base == "compression-type") compressionType = *number;
        else if (number && base == "login-reply" && *number <= 0xFF) loginReply = *number;
        else if (number && base == "open-result" && *number <= 0xFF) openResult = *number;
        else throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": unknown content server fault " + name);
    }
};

// What a content server hands each of its sessions.
struct CContentServerSetup {
    std::string name;
    uint32_t uCellId = 0;
    std::shared_ptr<const CContentStorage> pStorage;
    std::shared_ptr<CBlockCompressor> pCompressor;
    CContentServerFaults faults;
};

// Session handles: non-zero and different for every connection of the process.
uint32_t NextSessionHandle() {
    static std::atomic<uint32_t> s_uNext{0x1000};
    uint32_t u = ++s_uNext;
    return u != 0 ? u : ++s_uNext;
}

// u32 session handle, u32 message id, u8 response, and the words that follow.
std::vector<uint8_t> ReplyHeader(uint32_t uHandle, uint32_t uMessageId, uint8_t uResponse,
                                 std::initializer_list<uint32_t> words) {
    common::CByteWriter w;
    w.BE32(uHandle);
    w.BE32(uMessageId);
    w.U8(uResponse);
    for (uint32_t u : words) w.BE32(u);
    return std::move(w.Bytes());
}

// A regular file's size, or nullopt.
std::optional<uint64_t> StoredFileSize(const std::string& path) {
    if (!platform::FileExists(path) || platform::IsDirectory(path)) return std::nullopt;
    return platform::FileSize(path);
}

class CContentServerSession : public ISession {
public:
    explicit CContentServerSession(const CContentServerSetup& setup)
        : m_Setup(setup), m_uHandle(NextSessionHandle()),
          m_pCorruptPending(std::make_shared<bool>(setup.faults.bCorruptBlock)),
          m_bStallReplyPending(setup.faults.bStallReply) {}

    void Start(CReplyQueue& reply) override {
        if (m_Setup.faults.cutAfter) reply.SetSendLimit(*m_Setup.faults.cutAfter);
        if (m_Setup.faults.bStall) reply.Stall();
    }

    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            size_t uTaken = AnswerVersionHandshake(pData, uSize, reply, cuContentServerProtocolVersion,
                                                   m_Setup.faults.bRefuseVersion);
            m_bHandshakeDone = uTaken != 0;
            return uTaken;
        }
        size_t uWhole = WholeLengthPrefixedMessage(pData, uSize, cuMaxRequest);
        if (uWhole == 0) return 0;
        common::CByteReader reader(pData + 4, uWhole - 4);
        uint8_t uCommand = 0;
        reader.ReadU8(uCommand);
        switch (uCommand) {
        case eLogin: Login(reader, reply); break;
        case eOpenStorage:
        case eOpenStorageWithTicket: Open(uCommand, reader, reply); break;
        case eClose:
            RequireConsumed(reader);
            reply.Log("command=1 close");
            reply.Close();
            break;
        default: SessionCommand(uCommand, reader, reply); break;
        }
        return uWhole;
    }

private:
    void Login(common::CByteReader& reader, CReplyQueue& reply) {
        uint32_t uCellId = 0;
        if (!reader.ReadBE32(uCellId)) ThrowNotEnough("u32");
        RequireConsumed(reader);
        const uint8_t uAnswer = static_cast<uint8_t>(m_Setup.faults.loginReply.value_or(cuLoginSucceeded));
        const std::string& text = m_Setup.name;
        common::CByteWriter w;
        w.U8(uAnswer);
        w.BE16(static_cast<uint16_t>(text.size()));
        w.Append(text);
        reply.Add(std::move(w.Bytes()));
        reply.Log("command=0 cell=" + std::to_string(uCellId) + " reply=" + std::to_string(uAnswer));
    }

    void Open(uint8_t uCommand, common::CByteReader& reader, CReplyQueue& reply) {
        uint32_t uClientSession = 0, uMessageId = 0, uDepotId = 0, uVersion = 0;
        if (!reader.ReadBE32(uClientSession) || !reader.ReadBE32(uMessageId) || !reader.ReadBE32(uDepotId) ||
            !reader.ReadBE32(uVersion))
            ThrowNotEnough("u32");
        const uint8_t* p = nullptr;
        if (uCommand == eOpenStorageWithTicket) {
            uint16_t uTicketLength = 0;
            if (!reader.ReadBE16(uTicketLength)) ThrowNotEnough("u16");
            if (!reader.ReadBytes(uTicketLength, p) || !reader.Skip(8)) ThrowNotEnough("ptr,len");
        }
        std::string text;
        if (reader.Remaining() != 0) {
            uint8_t uTextLength = 0;
            reader.ReadU8(uTextLength);
            if (!reader.ReadBytes(uTextLength, p)) ThrowNotEnough("ptr,len");
            text.assign(reinterpret_cast<const char*>(p), uTextLength);
        }
        RequireConsumed(reader);

        const bool bStored = m_Setup.pStorage->Holds(uDepotId, uVersion);
        const uint8_t uResult = static_cast<uint8_t>(m_Setup.faults.openResult.value_or(bStored ? 0 : cuOpenNotStored));
        common::CByteWriter w;
        w.BE32(0);  // the client's session handle: always 0
        w.BE32(uMessageId);
        w.U8(uResult);
        uint32_t uFingerprint = 0;
        if (uResult == 0) {
            uFingerprint = m_Setup.pStorage->Fingerprint(uDepotId, uVersion);
            w.BE32(m_uHandle);
            w.BE32(uFingerprint);
            m_bOpen = true;
            m_uDepotId = uDepotId;
            m_uVersion = uVersion;
        }
        reply.Add(std::move(w.Bytes()));
        reply.Log("command=" + std::to_string(uCommand) + " depot=" + std::to_string(uDepotId) + " version=" +
                  std::to_string(uVersion) + " result=" + std::to_string(uResult) + " fingerprint=" +
                  std::to_string(uFingerprint) + (text.empty() ? "" : " text=" + text));
    }

    void SessionCommand(uint8_t uCommand, common::CByteReader& reader, CReplyQueue& reply) {
        uint32_t uHandle = 0, uMessageId = 0;
        if (!reader.ReadBE32(uHandle) || !reader.ReadBE32(uMessageId)) ThrowNotEnough("u32");
        if (uCommand != eLogout && uCommand != eReadManifest && uCommand != eReadPurgeList &&
            uCommand != eReadChecksums && uCommand != eReadFileBlocks)
            throw common::CRuntimeError("unknown command " + std::to_string(uCommand));
        if (!m_bOpen) throw common::CRuntimeError("command " + std::to_string(uCommand) + " without an open storage");
        if (uHandle != m_uHandle) throw common::CRuntimeError("wrong session handle " + std::to_string(uHandle));
        const std::string what = "command=" + std::to_string(uCommand) + " depot=" + std::to_string(m_uDepotId) +
                                 " version=" + std::to_string(m_uVersion);
        const CContentStorage& storage = *m_Setup.pStorage;
        switch (uCommand) {
        case eLogout:
            RequireConsumed(reader);
            reply.Add(ReplyHeader(m_uHandle, uMessageId, cuResponseSucceeded, {}));
            reply.Log("command=3 logout");
            m_bOpen = false;
            return;
        case eReadManifest:
        case eReadChecksums: {
            RequireConsumed(reader);
            const bool bManifest = uCommand == eReadManifest;
            const std::string path = bManifest ? storage.ManifestPath(m_uDepotId, m_uVersion)
                                               : storage.ChecksumsPath(m_uDepotId, m_uVersion);
            std::optional<uint64_t> size = StoredFileSize(path);
            uint8_t uResponse = size || bManifest ? cuResponseSucceeded : cuChecksumsAbsent;
            SendChunked(reply, ReplyHeader(m_uHandle, uMessageId, uResponse, {0}), path, size.value_or(0), uMessageId, what);
            return;
        }
        case eReadPurgeList: {
            uint32_t uOlder = 0;
            if (!reader.ReadBE32(uOlder)) ThrowNotEnough("u32");
            RequireConsumed(reader);
            const std::string path = storage.PurgeListPath(m_uDepotId, m_uVersion, uOlder);
            const std::string purgeWhat = what + " older=" + std::to_string(uOlder);
            std::optional<uint64_t> size = StoredFileSize(path);
            if (!size) {
                reply.Add(ReplyHeader(m_uHandle, uMessageId, cuPurgeListAbsent, {0}));
                reply.Log(purgeWhat + " code=1");
                return;
            }
            // Whole u32 file ids only; a torn last id is not sent.
            SendChunked(reply, ReplyHeader(m_uHandle, uMessageId, cuPurgeListFollows, {0}), path, *size / 4 * 4,
                        uMessageId, purgeWhat + " code=2");
            return;
        }
        default: FileBlocks(reader, reply, uMessageId, what); return;
        }
    }

    // The header's last word becomes the count (purge list: of u32 ids) or
    // the total; then the chunks.
    void SendChunked(CReplyQueue& reply, std::vector<uint8_t> header, const std::string& path, uint64_t u64Total,
                     uint32_t uMessageId, const std::string& what) {
        if (u64Total > 0xFFFFFFFFu) throw common::CRuntimeError("too large to send: " + path);
        const uint32_t u32Total = static_cast<uint32_t>(u64Total);
        common::StoreBE32(&header[9], header[8] == cuPurgeListFollows ? u32Total / 4 : u32Total);
        reply.AddGenerator(std::make_unique<CChunkedFileReply>(std::move(header), path, u32Total, m_uHandle, uMessageId,
                                                               what + " bytes=" + std::to_string(u32Total)),
                           u64Total + 16);
    }

    void FileBlocks(common::CByteReader& reader, CReplyQueue& reply, uint32_t uMessageId, const std::string& what) {
        uint32_t uFileId = 0, uFirst = 0, uBlocks = 0;
        uint8_t uReserved = 0;
        if (!reader.ReadBE32(uFileId) || !reader.ReadBE32(uFirst) || !reader.ReadBE32(uBlocks)) ThrowNotEnough("u32");
        if (!reader.ReadU8(uReserved)) ThrowNotEnough("u8");
        RequireConsumed(reader);
        const std::string prefix =
            what + " file=" + std::to_string(uFileId) + " first=" + std::to_string(uFirst);
        const std::string path = m_Setup.pStorage->FilePath(m_uDepotId, m_uVersion, uFileId);
        const bool bStall = m_bStallReplyPending;
        m_bStallReplyPending = false;
        std::optional<uint64_t> size = StoredFileSize(path);
        if (!size) {
            std::vector<uint8_t> header = ReplyHeader(
                m_uHandle, uMessageId, cuUnknownFile,
                {0, m_Setup.faults.compressionType.value_or(CFileBlocksReply::cuTypeZlib)});
            const std::string log = prefix + " missing";
            if (bStall) return reply.AddLast(std::move(header), true, log + " fault=stall-reply");
            reply.Add(std::move(header));
            reply.Log(log);
            return;
        }
        CFileBlocksOptions options;
        options.announcedType = m_Setup.faults.compressionType;
        options.bStallHalfway = bStall;
        options.pCorruptPending = m_pCorruptPending;
        const uint64_t u64Weight = std::min<uint64_t>(uint64_t(uBlocks) * CBlockCompressor::cuBlockSize, *size) + 64;
        reply.AddGenerator(std::make_unique<CFileBlocksReply>(
                               *m_Setup.pCompressor, path, *size,
                               m_Setup.pStorage->BlockFilePath(m_uDepotId, m_uVersion, uFileId), m_uHandle, uMessageId,
                               uFirst, uBlocks, std::move(options), prefix),
                           u64Weight);
    }

    const CContentServerSetup& m_Setup;
    const uint32_t m_uHandle;
    std::shared_ptr<bool> m_pCorruptPending;
    bool m_bStallReplyPending;
    bool m_bHandshakeDone = false;
    bool m_bOpen = false;
    uint32_t m_uDepotId = 0;
    uint32_t m_uVersion = 0;
};

// "127.0.0.1:PORT" of a content server's AnnouncedAddress. Only loopback is
// taken: the server itself listens there, and nothing is to send clients
// anywhere else.
common::CIPAddrPort ParseAnnouncedAddress(const std::string& what, const std::string& text) {
    std::string host;
    uint16_t u16Port = 0;
    bool bPortGiven = false;
    try {
        common::SplitIPAddrPortText(text, &host, &u16Port, &bPortGiven);
    } catch (const std::exception&) {
        bPortGiven = false;  // a port that is not 1 to 65535
    }
    if (host != "127.0.0.1" || !bPortGiven)
        throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + what + " is not 127.0.0.1:PORT: " + text);
    return common::CIPAddrPort::FromOctets(127, 0, 0, 1, u16Port);
}

class CContentServerRole : public IRole {
public:
    // announced: the endpoint the directory lists for this server; none: its own.
    CContentServerRole(CNetdContext& context, CContentServerSetup setup, uint32_t uId, uint16_t u16Port,
                       const common::CIPAddrPort& announced)
        : m_Context(context), m_Setup(std::move(setup)), m_uId(uId), m_u16Port(u16Port), m_Announced(announced) {}

    std::string Name() const override { return m_Setup.name; }
    uint16_t Port() const override { return m_u16Port; }
    void Started(const common::CIPAddrPort& endpoint) override {
        const common::CIPAddrPort listed = m_Announced.IsNone() ? endpoint : m_Announced;
        m_Context.Shared<CContentServerList>().Add(
            CContentServerEntry{m_uId, m_Setup.uCellId, listed, m_Setup.pStorage.get()});
        m_Context.Log().Write(m_Setup.name + " listening on " + endpoint.ToString() +
                              (listed != endpoint ? " announced as " + listed.ToString() : std::string()) +
                              " cell=" + std::to_string(m_Setup.uCellId));
    }
    std::unique_ptr<ISession> NewSession() override { return std::make_unique<CContentServerSession>(m_Setup); }

private:
    CNetdContext& m_Context;
    CContentServerSetup m_Setup;
    uint32_t m_uId;
    uint16_t m_u16Port;
    common::CIPAddrPort m_Announced;
};

const int s_Faults = [] {
    CNetdContext::DescribeFault("cs-refuse-version", "content servers answer the version handshake with 0");
    CNetdContext::DescribeFault("cs-cut-after:N",
                                "content servers reset each connection once N bytes of replies have gone out on it");
    CNetdContext::DescribeFault("cs-stall", "content servers accept, then never read or write");
    CNetdContext::DescribeFault("cs-stall-reply",
                                "content servers stall halfway through the first block of a connection's first "
                                "file-blocks reply");
    CNetdContext::DescribeFault("cs-corrupt-block",
                                "content servers flip the last byte of the first block sent on each connection");
    CNetdContext::DescribeFault("cs-compression-type:N",
                                "content servers announce compression type N in file-blocks replies and send raw blocks");
    CNetdContext::DescribeFault("cs-login-reply:N", "content servers answer login with N");
    CNetdContext::DescribeFault("cs-open-result:N", "content servers answer open storage with result N");
    return 0;
}();

CRoleRegistrar s_ContentServers("content-servers", 40, [](CNetdContext& context) {
    auto pStorage = std::make_shared<const CContentStorage>(context.RootDirectory());
    const uint32_t uLevel = context.GetUnsigned("ContentServerCompressionLevel", 1);
    if (uLevel > 9)
        throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": ContentServerCompressionLevel is not 0 to 9: " +
                                    std::to_string(uLevel));
    auto pCompressor = std::make_shared<CBlockCompressor>(static_cast<int>(uLevel));
    CContentServerFaults allFaults;
    for (const std::string& fault : context.Faults())
        if (fault.rfind("cs-", 0) == 0) allFaults.Add(fault.substr(3));

    auto make = [&](uint32_t uId, uint32_t uCellId, uint16_t u16Port, const std::string& fault,
                    const common::CIPAddrPort& announced) {
        CContentServerSetup setup;
        setup.name = "cs-" + std::to_string(uId);
        setup.uCellId = uCellId;
        setup.pStorage = pStorage;
        setup.pCompressor = pCompressor;
        setup.faults = allFaults;
        if (!fault.empty()) setup.faults.Add(fault);
        return std::make_unique<CContentServerRole>(context, std::move(setup), uId, u16Port, announced);
    };
    RoleList roles;
    const uint32_t uDefaultCell = context.GetUnsigned("CellId", 1);
    const auto configured = NumberedNamespaces(context, "ContentServer.");
    if (configured.empty())
        roles.push_back(make(1, uDefaultCell, context.GetPort("ContentServerPort", 0), "", common::CIPAddrPort()));
    for (const auto& [uId, pArgs] : configured) {
        const std::string space = "ContentServer." + std::to_string(uId);
        const std::string cell = NamespaceValue(*pArgs, "CellId"), port = NamespaceValue(*pArgs, "Port");
        const std::string announced = NamespaceValue(*pArgs, "AnnouncedAddress");
        uint32_t uPort = port.empty() ? 0 : ParseConfigU32(space + ".Port", port);
        if (uPort > 0xFFFF) throw common::CRuntimeError(space + ".Port is not a port: " + port);
        roles.push_back(make(uId, cell.empty() ? uDefaultCell : ParseConfigU32(space + ".CellId", cell),
                             static_cast<uint16_t>(uPort), NamespaceValue(*pArgs, "Fault"),
                             announced.empty() ? common::CIPAddrPort()
                                               : ParseAnnouncedAddress(space + ".AnnouncedAddress", announced)));
    }
    return roles;
});

}  // namespace
}  // namespace netd
