// The content servers of korvo-netd: sessions that open a stored depot
// version and read its manifest, checksum block, purge lists and file blocks
// (storage layout in publish/CContentStorage.h).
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
#include "roles/ContentServerRole.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>

#include "core/CRuntimeError.h"
#include "net/CIPAddrPort.h"
#include "net/LengthPrefixedFrame.h"
#include "platform/FileSystem.h"
#include "publish/CBlockCompressor.h"
#include "publish/CContentStorage.h"
#include "roles/CChunkedFileReply.h"
#include "roles/CContentServerList.h"
#include "roles/CFileBlocksReply.h"
#include "server/NetdConfigValues.h"
#include "server/VersionHandshake.h"
#include "server/WireFields.h"

namespace netd {
namespace {

// Longest request taken (an open-storage request carries a ticket).
constexpr uint32_t cuMaxRequest = 60000;

// Command byte that opens each request after its length prefix. Login, both opens and close are
// handled directly in Consume; every other value, including 2, 8 and anything unlisted, goes to
// SessionCommand, which rejects the ones it does not know.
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

// Reply codes. Their meaning depends on the command, so 1 is success for login but "not stored",
// "absent" or "unknown file" elsewhere, and 0 is success for open and the session commands.
enum : uint8_t {
    cuLoginSucceeded = 1,
    cuResponseSucceeded = 0,
    cuOpenNotStored = 1,
    cuPurgeListAbsent = 1,
    cuPurgeListFollows = 2,
    cuChecksumsAbsent = 1,
    cuUnknownFile = 1,
};

// A "cs-" fault as --fault (after the prefix) or a server's Fault= gives it.
CFaultSetting ParseContentServerFault(const std::string& text) {
    // An unknown name throws instead of being ignored, so a misspelt fault stops startup rather
    // than silently changing nothing.
    std::optional<CFaultSetting> setting = ParseServerFault("cs-", text);
    if (!setting) throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": unknown content server fault " + text);
    return *setting;
}

// What a content server hands each of its sessions.
struct CContentServerSetup {
    // Server name such as "cs-1". It is also the text a login reply carries and the role's Name().
    std::string name;
    // Cell this server reports to the content-server directory; it is also used in the start-up
    // log line.
    uint32_t uCellId = 0;
    // One storage object that every content server of the process shares (made once in
    // MakeContentServerRoles).
    std::shared_ptr<const CContentStorage> pStorage;
    std::shared_ptr<CBlockCompressor> pCompressor;
    // Command-line "cs-" faults, plus this server's own Fault= added after them.
    CFaultSet faults;
    CNetdMetrics* pMetrics = nullptr;
};

// Session handles: non-zero and different for every connection of the process.
uint32_t NextSessionHandle() {
    // Process-wide counter shared by all sessions of all content servers; the first handle handed
    // out is 0x1001.
    static std::atomic<uint32_t> s_uNext{0x1000};
    uint32_t u = ++s_uNext;
    // If the increment wraps to 0, the next value is taken instead, so 0 is never a handle. Open
    // writes 0 as the client's handle field.
    return u != 0 ? u : ++s_uNext;
}

// u32 session handle, u32 message id, u8 response, and the words that follow.
std::vector<uint8_t> ReplyHeader(uint32_t uHandle, uint32_t uMessageId, uint8_t uResponse,
                                 std::initializer_list<uint32_t> words) {
    // Layout is fixed: bytes 0..3 are the handle, 4..7 the message id, byte 8 the response and
    // byte 9 onward the words. SendChunked patches header[8] and header[9..12] and relies on this.
    common::CByteWriter w;
    w.BE32(uHandle);
    w.BE32(uMessageId);
    w.U8(uResponse);
    for (uint32_t u : words) w.BE32(u);
    return std::move(w.Bytes());
}

// A regular file's size, or nullopt.
std::optional<uint64_t> StoredFileSize(const std::string& path) {
    // A path naming a directory counts as missing, just like an absent file.
    if (!platform::FileExists(path) || platform::IsDirectory(path)) return std::nullopt;
    return platform::FileSize(path);
}

class CContentServerSession : public ISession {
public:
    // m_Setup is a reference to the owning role's setup, so a session must not outlive its role.
    // The corrupt flag sits behind a shared_ptr so every file-blocks reply of this session sees
    // the same flag. The stall-reply flag is only armed here.
    explicit CContentServerSession(const CContentServerSetup& setup)
        : m_Setup(setup), m_uHandle(NextSessionHandle()),
          m_pCorruptPending(std::make_shared<bool>(setup.faults.Has(EFault::eCsCorruptBlock))),
          m_bStallReplyPending(setup.faults.Has(EFault::eCsStallReply)) {}

    void Start(CReplyQueue& reply) override {
        // cs-cut-after limits how many bytes this session may send, and cs-stall holds its
        // replies; both apply from connection start.
        if (auto cutAfter = m_Setup.faults.Number(EFault::eCsCutAfter)) reply.SetSendLimit(*cutAfter);
        if (m_Setup.faults.Has(EFault::eCsStall)) reply.Stall();
    }

    // Returns how many bytes it used, with 0 meaning wait for more. The handshake is answered
    // first, then one whole length-prefixed frame per call. The reader starts after the 4-byte
    // length, so it sees only the command and its fields.
    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            size_t uTaken = AnswerVersionHandshake(pData, uSize, reply, cuContentServerProtocolVersion,
                                                   m_Setup.faults.Has(EFault::eCsRefuseVersion));
            m_bHandshakeDone = uTaken != 0;
            return uTaken;
        }
        size_t uWhole = common::WholeLengthPrefixedFrame(pData, uSize, cuMaxRequest);
        if (uWhole == 0) return 0;
        common::CByteReader reader(pData + 4, uWhole - 4);
        uint8_t uCommand = 0;
        reader.ReadU8(uCommand);
        switch (uCommand) {
        case eLogin: Login(reader, reply); break;
        case eOpenStorage:
        case eOpenStorageWithTicket: Open(uCommand, reader, reply); break;
        // RequireConsumed makes a close with any extra bytes an error, so only L = 1 closes.
        case eClose:
            RequireConsumed(reader);
            reply.Log("command=1 close");
            reply.Close();
            break;
        // Handles 3..7 and every unknown byte.
        default: SessionCommand(uCommand, reader, reply); break;
        }
        return uWhole;
    }

private:
    // The answer byte is the cs-login-reply fault's number if given, else 1. The text is the
    // server name with a u16 length. For example, cs-1 replies 01 00 04 followed by "cs-1". The
    // client's cell is only logged.
    void Login(common::CByteReader& reader, CReplyQueue& reply) {
        uint32_t uCellId = 0;
        if (!reader.ReadBE32(uCellId)) ThrowNotEnough("u32");
        RequireConsumed(reader);
        const uint8_t uAnswer = static_cast<uint8_t>(m_Setup.faults.Number(EFault::eCsLoginReply).value_or(cuLoginSucceeded));
        const std::string& text = m_Setup.name;
        common::CByteWriter w;
        w.U8(uAnswer);
        w.BE16(static_cast<uint16_t>(text.size()));
        w.Append(text);
        reply.Add(std::move(w.Bytes()));
        reply.Log("command=0 cell=" + std::to_string(uCellId) + " reply=" + std::to_string(uAnswer));
    }

    // Parses the open request. The ticket bytes and the 8 reserved bytes are read past but not
    // used; p is reused for the optional text.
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
        // The trailing text is optional. If any byte remains, the first is its length, and the
        // unchecked ReadU8 cannot fail because Remaining is non-zero.
        if (reader.Remaining() != 0) {
            uint8_t uTextLength = 0;
            reader.ReadU8(uTextLength);
            if (!reader.ReadBytes(uTextLength, p)) ThrowNotEnough("ptr,len");
            text.assign(reinterpret_cast<const char*>(p), uTextLength);
        }
        RequireConsumed(reader);

        // cs-open-result overrides the computed result. It can refuse a stored version, or report
        // success for one that is not stored, in which case Fingerprint is still asked for it.
        const bool bStored = m_Setup.pStorage->Holds(uDepotId, uVersion);
        const uint8_t uResult = static_cast<uint8_t>(m_Setup.faults.Number(EFault::eCsOpenResult).value_or(bStored ? 0 : cuOpenNotStored));
        common::CByteWriter w;
        w.BE32(0);  // the client's session handle: always 0
        w.BE32(uMessageId);
        w.U8(uResult);
        uint32_t uFingerprint = 0;
        // Only result 0 opens. A refused open leaves any storage already open on this session as
        // it was, and a successful one replaces it.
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

    // The handle and message id are read before the command is checked, so an unknown command
    // shorter than 8 bytes reports too few bytes. The checks then run in order: unknown command,
    // no open storage, wrong handle.
    void SessionCommand(uint8_t uCommand, common::CByteReader& reader, CReplyQueue& reply) {
        uint32_t uHandle = 0, uMessageId = 0;
        if (!reader.ReadBE32(uHandle) || !reader.ReadBE32(uMessageId)) ThrowNotEnough("u32");
        if (uCommand != eLogout && uCommand != eReadManifest && uCommand != eReadPurgeList &&
            uCommand != eReadChecksums && uCommand != eReadFileBlocks)
            throw common::CRuntimeError("unknown command " + std::to_string(uCommand));
        if (!m_bOpen) throw common::CRuntimeError("command " + std::to_string(uCommand) + " without an open storage");
        if (uHandle != m_uHandle) throw common::CRuntimeError("wrong session handle " + std::to_string(uHandle));
        // Log prefix that every reply of this request extends.
        const std::string what = "command=" + std::to_string(uCommand) + " depot=" + std::to_string(m_uDepotId) +
                                 " version=" + std::to_string(m_uVersion);
        const CContentStorage& storage = *m_Setup.pStorage;
        switch (uCommand) {
        // Logout closes only the storage. The connection stays up, and a later open may follow on
        // it.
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
            // A missing manifest still answers 0 with total 0. A missing checksum file answers 1
            // with total 0. Both still go through SendChunked.
            uint8_t uResponse = size || bManifest ? cuResponseSucceeded : cuChecksumsAbsent;
            // The {0} word is a placeholder that SendChunked overwrites with the total.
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
            // No purge list from uOlder to this version: code 1, count 0, and no chunks follow.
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
        // The total travels as a u32, so a file over 4 GiB throws instead of being truncated.
        if (u64Total > 0xFFFFFFFFu) throw common::CRuntimeError("too large to send: " + path);
        const uint32_t u32Total = static_cast<uint32_t>(u64Total);
        // Only a purge-list reply (response 2) turns bytes into a count of u32 ids. For example,
        // 1000 bytes give 250 for a purge list, but 1000 for a manifest or checksums.
        common::StoreBE32(&header[9], header[8] == cuPurgeListFollows ? u32Total / 4 : u32Total);
        // The queue is given the file size plus 16 as this reply's weight.
        reply.AddGenerator(std::make_unique<CChunkedFileReply>(std::move(header), path, u32Total, m_uHandle, uMessageId,
                                                               what + " bytes=" + std::to_string(u32Total)),
                           u64Total + 16);
    }

    // Serves blocks of one file of the open version. The trailing reserved byte is read and
    // ignored.
    void FileBlocks(common::CByteReader& reader, CReplyQueue& reply, uint32_t uMessageId, const std::string& what) {
        uint32_t uFileId = 0, uFirst = 0, uBlocks = 0;
        uint8_t uReserved = 0;
        if (!reader.ReadBE32(uFileId) || !reader.ReadBE32(uFirst) || !reader.ReadBE32(uBlocks)) ThrowNotEnough("u32");
        if (!reader.ReadU8(uReserved)) ThrowNotEnough("u8");
        RequireConsumed(reader);
        const std::string prefix =
            what + " file=" + std::to_string(uFileId) + " first=" + std::to_string(uFirst);
        const std::string path = m_Setup.pStorage->FilePath(m_uDepotId, m_uVersion, uFileId);
        // The cs-stall-reply fault is consumed by the first file-blocks request whether or not the
        // file exists, so only that one reply stalls.
        const bool bStall = m_bStallReplyPending;
        m_bStallReplyPending = false;
        std::optional<uint64_t> size = StoredFileSize(path);
        // A missing file answers code 1, a count word of 0, and the compression type word (the
        // cs-compression-type number or zlib), with no blocks.
        if (!size) {
            std::vector<uint8_t> header = ReplyHeader(
                m_uHandle, uMessageId, cuUnknownFile,
                {0, m_Setup.faults.Number(EFault::eCsCompressionType).value_or(CFileBlocksReply::cuTypeZlib)});
            const std::string log = prefix + " missing";
            // With the stall pending, the header is added through AddLast with its stall flag set,
            // and the log line gets a fault tag.
            if (bStall) return reply.AddLast(std::move(header), true, log + " fault=stall-reply");
            reply.Add(std::move(header));
            reply.Log(log);
            return;
        }
        CFileBlocksOptions options;
        options.announcedType = m_Setup.faults.Number(EFault::eCsCompressionType);
        options.bStallHalfway = bStall;
        options.pCorruptPending = m_pCorruptPending;
        options.pMetrics = m_Setup.pMetrics;
        // The block count is widened to 64 bits before multiplying, so a large u32 count cannot
        // wrap. A request for more blocks than the file holds weighs only the file size plus 64.
        const uint64_t u64Weight = std::min<uint64_t>(uint64_t(uBlocks) * CBlockCompressor::cuBlockSize, *size) + 64;
        // The reply gets both the file and its block-file path, plus the shared compressor;
        // choosing between them happens inside CFileBlocksReply.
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
    // Set by a successful open, cleared by logout. Every session command except the open ones
    // requires it.
    bool m_bOpen = false;
    // Depot and version of the open storage; meaningful only while m_bOpen is set.
    uint32_t m_uDepotId = 0;
    uint32_t m_uVersion = 0;
};

class CContentServerRole : public IRole {
public:
    CContentServerRole(CNetdContext& context, CContentServerSetup setup, uint32_t uId, CRoleAddress address)
        : m_Context(context), m_Setup(std::move(setup)), m_uId(uId), m_Address(std::move(address)) {}

    std::string Name() const override { return m_Setup.name; }
    CRoleAddress Address() const override { return m_Address; }
    // Records the announced endpoint for the start log and lists this server in the shared
    // CContentServerList. The entry holds a raw pointer to the storage that m_Setup keeps alive.
    void Announce(const common::CIPAddrPort& announced) override {
        m_Listed = announced;
        m_Context.Shared<CContentServerList>().Add(
            CContentServerEntry{m_uId, m_Setup.uCellId, announced, m_Setup.pStorage.get()});
    }
    void Started(const common::CIPAddrPort& endpoint) override {
        // The announced endpoint is shown only when it differs from the one listened on, such as a
        // relay address.
        m_Context.Log().Write(m_Setup.name + " listening on " + endpoint.ToString() +
                              (m_Listed != endpoint ? " announced as " + m_Listed.ToString() : std::string()) +
                              " cell=" + std::to_string(m_Setup.uCellId));
    }
    // Every session reads this role's m_Setup by reference, including the fault set and the shared
    // storage.
    std::unique_ptr<ISession> NewSession() override { return std::make_unique<CContentServerSession>(m_Setup); }

private:
    CNetdContext& m_Context;
    CContentServerSetup m_Setup;
    uint32_t m_uId;
    CRoleAddress m_Address;
    common::CIPAddrPort m_Listed;  // as announced
};

}  // namespace

RoleList MakeContentServerRoles(CNetdContext& context) {
    // One storage and, below, one compressor serve all content servers of the process.
    auto pStorage = std::make_shared<const CContentStorage>(context.RootDirectory());
    // Defaults to 1; anything above 9 throws, naming where the value was set.
    const uint32_t uLevel = context.GetUnsigned("ContentServerCompressionLevel", 1);
    if (uLevel > 9)
        throw common::CRuntimeError(context.Where("", "ContentServerCompressionLevel") +
                                    ": ContentServerCompressionLevel is not 0 to 9: " +
                                    std::to_string(uLevel));
    auto pCompressor = std::make_shared<CBlockCompressor>(static_cast<int>(uLevel));
    // Every "cs-" fault of the command line, in name order (a number given
    // twice: the last one), then a server's own Fault=.
    CFaultSet allFaults;
    for (const std::string& fault : context.FaultNames())
        if (fault.rfind("cs-", 0) == 0) allFaults.Add(ParseContentServerFault(fault.substr(3)));

    auto make = [&](uint32_t uId, uint32_t uCellId, CRoleAddress address, const std::string& fault) {
        CContentServerSetup setup;
        setup.name = "cs-" + std::to_string(uId);
        setup.pMetrics = &context.Shared<CNetdMetrics>();
        setup.uCellId = uCellId;
        setup.pStorage = pStorage;
        setup.pCompressor = pCompressor;
        // Each server gets its own copy of the command-line faults, so one server's Fault= never
        // reaches another.
        setup.faults = allFaults;
        if (!fault.empty()) setup.faults.Add(ParseContentServerFault(fault));
        return std::make_unique<CContentServerRole>(context, std::move(setup), uId, std::move(address));
    };
    RoleList roles;
    const uint32_t uDefaultCell = context.GetUnsigned("CellId", 1);
    const auto configured = NumberedNamespaces(context, "ContentServer.");
    // With no ContentServer.<id> namespace, a single server, id 1, runs in the root CellId on
    // ContentServerPort, defaulting to a free port.
    if (configured.empty())
        roles.push_back(make(1, uDefaultCell, RootRoleAddress(context, "ContentServer", 0), ""));
    // One server per namespace. A missing CellId falls back to the root value, so ContentServer.5
    // without CellId under a root CellId=3 becomes cs-5 in cell 3.
    for (const auto& [uId, pArgs] : configured) {
        const std::string space = "ContentServer." + std::to_string(uId);
        const std::string cell = NamespaceValue(*pArgs, "CellId");
        roles.push_back(make(uId, cell.empty() ? uDefaultCell : ParseConfigU32(space + ".CellId", cell),
                             NamespaceRoleAddress(*pArgs, space, 0), NamespaceValue(*pArgs, "Fault")));
    }
    return roles;
}

}  // namespace netd
