// The content-server directory server and the public content servers.
//
// CSDS wire (big-endian): handshake u32 2 -> u8 accepted; request u32 L, L
// bytes: query 0 (form A: 21 bytes, form B: 25 bytes) or query 3 (1 byte);
// reply u32 N, N bytes: u16 count, then 16-byte entries (query 0: u32 id,
// public endpoint, session endpoint) or 6-byte endpoints (query 3).
//
// Public content server wire: handshake u32 3 -> u8 accepted; requests u32
// L, L bytes beginning with a u32 command: 0 file (u32 0, u16 0, u16 name
// length, name, u32 parameter) -> u32 length, u32 length, bytes; 2 ->
// u32 cell id; 3 ends the session. A file that is not there ends the
// connection with a reset.
#include "PublicContentServerRole.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <memory>
#include <mutex>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "CContentServerList.h"
#include "IRole.h"
#include "core/CRuntimeError.h"
#include "discovery/CellSelection.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/GeneralDirectoryServer.h"
#include "net/CNetworkException.h"
#include "net/SocketOps.h"
#include "platform/FileSystem.h"

namespace netd {

bool IsServableFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x21 || c > 0x7E || c == '/' || c == '\\' || c == ':') return false;
    return true;
}

namespace {

constexpr uint16_t cu16DefaultCSDSPort = 27032;
constexpr const char* cszSignatureSuffix = "_rsa_signature";
// Longest request of either role (a file name of 1024 bytes is plenty).
constexpr uint32_t cuMaxPublicRequest = 1024 + 16;
// Largest length prefix taken before the request length is judged.
constexpr uint32_t cuMaxLengthPrefix = 65536;

enum class EPcsFault {
    eNone,
    eBadSignature,
    eZeroLength,
    eLengthMismatch,
    eTruncatedFile,
    eRefuseVersion,
    eStall,
    eStallReply,
};

const std::map<std::string, EPcsFault>& PcsFaultNames() {
    static const std::map<std::string, EPcsFault> s_Names = {
        {"bad-signature", EPcsFault::eBadSignature},   {"zero-length", EPcsFault::eZeroLength},
        {"length-mismatch", EPcsFault::eLengthMismatch}, {"truncated-file", EPcsFault::eTruncatedFile},
        {"refuse-version", EPcsFault::eRefuseVersion}, {"stall", EPcsFault::eStall},
        {"stall-reply", EPcsFault::eStallReply},
    };
    return s_Names;
}

struct CPublicServerInfo {
    uint32_t uId = 0;
    uint32_t uCellId = 0;
    common::CIPAddrPort endpoint;
};

// The public content servers as the CSDS hands them out, filled as each
// server starts (they start before the CSDS).
class CPublicServerDirectory {
public:
    void Add(const CPublicServerInfo& info) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Servers.push_back(info);
    }
    std::vector<CPublicServerInfo> All() const {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Servers;
    }
    // The servers of the cell first, then the others, at most uMax.
    std::vector<CPublicServerInfo> ForCell(uint32_t uCellId, uint32_t uMax) const {
        std::vector<CPublicServerInfo> all = All();
        std::stable_partition(all.begin(), all.end(), [uCellId](const CPublicServerInfo& s) { return s.uCellId == uCellId; });
        if (all.size() > uMax) all.resize(uMax);
        return all;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<CPublicServerInfo> m_Servers;
};

// Signs with a key pair made up at start, so that the signature has the
// right length but verifies with no key the clients trust.
class CForeignSigner {
public:
    std::string Sign(const std::vector<uint8_t>& data) {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!m_pSigner) {
            CryptoPP::RSA::PrivateKey key;
            key.GenerateRandomWithKeySize(m_Rng, 2048);
            m_pSigner = std::make_unique<CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer>(key);
        }
        std::string signature;
        CryptoPP::ArraySource(data.data(), data.size(), true,
                              new CryptoPP::SignerFilter(m_Rng, *m_pSigner, new CryptoPP::StringSink(signature)));
        return signature;
    }

private:
    std::mutex m_Lock;
    CryptoPP::AutoSeededRandomPool m_Rng;
    std::unique_ptr<CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer> m_pSigner;
};

bool IsSignatureName(const std::string& name) {
    const size_t n = std::char_traits<char>::length(cszSignatureSuffix);
    return name.size() > n && name.compare(name.size() - n, n, cszSignatureSuffix) == 0;
}

// What a public content server hands each of its sessions.
struct CPublicServerSetup {
    CNetdContext* pContext = nullptr;
    std::shared_ptr<CForeignSigner> pForeign;
    uint32_t uCellId = 0;
    EPcsFault eFault = EPcsFault::eNone;
};

// A client's connection: version handshake, then file and cell-id requests
// until the client ends the session or closes.
class CPublicContentSession : public ISession {
public:
    explicit CPublicContentSession(const CPublicServerSetup& setup) : m_Setup(setup) {}

    void Start(CReplyQueue& reply) override {
        if (m_Setup.eFault == EPcsFault::eStall) reply.Stall();
    }

    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            size_t uTaken = AnswerVersionHandshake(pData, uSize, reply, Varn::cuPublicContentServerProtocolVersion,
                                                   m_Setup.eFault == EPcsFault::eRefuseVersion);
            m_bHandshakeDone = uTaken != 0;
            return uTaken;
        }
        if (uSize < 4) return 0;
        uint32_t uLength = common::LoadBE32(pData);
        if (uLength == 0 || uLength > cuMaxLengthPrefix)
            throw common::CRuntimeError("ProtocolError - Bad message LengthPrefix", common::cStaticText);
        if (uLength < 4 || uLength > cuMaxPublicRequest)
            throw common::CRuntimeError("bad request length " + std::to_string(uLength));
        if (uSize - 4 < uLength) return 0;
        common::CByteReader reader(pData + 4, uLength);
        uint32_t uCommand = 0;
        reader.ReadBE32(uCommand);
        if (uCommand == Varn::ePublicContentServerEndSession) {
            RequireConsumed(reader);
            reply.Log("command=3 end");
            reply.Close();
        } else if (uCommand == Varn::ePublicContentServerQuery) {
            RequireConsumed(reader);
            common::CByteWriter writer;
            writer.BE32(m_Setup.uCellId);
            reply.Add(std::move(writer.Bytes()));
            reply.Log("command=2 cell=" + std::to_string(m_Setup.uCellId));
        } else if (uCommand == Varn::ePublicContentServerGetFile) {
            uint32_t uIgnored = 0, uParameter = 0;
            uint16_t uIgnored16 = 0, uNameLength = 0;
            const uint8_t* pName = nullptr;
            if (!reader.ReadBE32(uIgnored)) ThrowNotEnough("u32");
            if (!reader.ReadBE16(uIgnored16) || !reader.ReadBE16(uNameLength)) ThrowNotEnough("u16");
            if (!reader.ReadBytes(uNameLength, pName)) ThrowNotEnough("ptr,len");
            if (!reader.ReadBE32(uParameter)) ThrowNotEnough("u32");
            RequireConsumed(reader);
            ServeFile(reply, std::string(reinterpret_cast<const char*>(pName), uNameLength), uParameter);
        } else {
            throw common::CRuntimeError("unknown command " + std::to_string(uCommand));
        }
        return 4 + size_t(uLength);
    }

    void PeerClosed(size_t, CReplyQueue& reply) override {
        // A client that connects and closes without a word is a cell-selection
        // probe; once in session it may close after any reply.
        if (!m_bHandshakeDone) reply.Log("probe");
    }

private:
    void ServeFile(CReplyQueue& reply, const std::string& name, uint32_t uParameter) {
        const std::string logPrefix = "command=0 file=" + name + " param=" + std::to_string(uParameter);
        const std::string path = m_Setup.pContext->RootPath(cszContentDirectory) + "/" + name;
        const bool bSignature = IsSignatureName(name);
        std::vector<uint8_t> made;  // a signature made here, else the file is streamed
        uint64_t u64Size = 0;
        if (!Locate(name, path, &made, &u64Size)) {
            reply.Log(logPrefix + " missing");
            reply.Reset();
            return;
        }
        uint32_t uLength = static_cast<uint32_t>(u64Size);
        common::CByteWriter header;
        const EPcsFault eFault = bSignature ? EPcsFault::eNone : m_Setup.eFault;
        if (eFault == EPcsFault::eZeroLength || eFault == EPcsFault::eLengthMismatch) {
            bool bZero = eFault == EPcsFault::eZeroLength;
            header.BE32(bZero ? 0 : uLength);
            header.BE32(bZero ? 0 : uLength - 1);
            reply.Add(std::move(header.Bytes()));
            reply.Log(logPrefix + (bZero ? " fault=zero-length" : " fault=length-mismatch"));
            return;
        }
        header.BE32(uLength);
        header.BE32(uLength);
        uint64_t u64Send = u64Size;
        if (eFault == EPcsFault::eTruncatedFile) u64Send = u64Size / 2;
        if (eFault == EPcsFault::eStallReply) {
            uint64_t u64Half = (header.Bytes().size() + u64Size) / 2;
            if (u64Half < header.Bytes().size()) header.Bytes().resize(static_cast<size_t>(u64Half));
            u64Send = u64Half - header.Bytes().size();
        }
        reply.Add(std::move(header.Bytes()));
        if (!made.empty()) {
            made.resize(static_cast<size_t>(u64Send));
            reply.Add(std::move(made));
        } else {
            reply.AddFile(path, u64Send);
        }
        if (eFault == EPcsFault::eStallReply) {
            reply.Log(logPrefix + " bytes=" + std::to_string(u64Send) + " fault=stall-reply");
            reply.Stall();
        } else if (u64Send != u64Size) {
            reply.Log(logPrefix + " bytes=" + std::to_string(u64Send) + " fault=truncated-file");
            reply.Close();
        } else {
            reply.Log(logPrefix + " bytes=" + std::to_string(u64Size));
        }
    }

    // False for a name that is not served. A signature the bad-signature
    // fault makes up comes back in *pMade; a file is only measured.
    bool Locate(const std::string& name, const std::string& path, std::vector<uint8_t>* pMade, uint64_t* pu64Size) {
        if (!IsServableFileName(name)) return false;
        if (m_Setup.eFault == EPcsFault::eBadSignature && IsSignatureName(name)) {
            std::string base = path.substr(0, path.size() - std::char_traits<char>::length(cszSignatureSuffix));
            if (!platform::FileExists(base)) return false;
            std::string signature = m_Setup.pForeign->Sign(ReadWholeFile(base));
            pMade->assign(signature.begin(), signature.end());
            *pu64Size = pMade->size();
            return !pMade->empty();
        }
        if (!platform::FileExists(path) || platform::IsDirectory(path)) return false;
        std::optional<uint64_t> size = platform::FileSize(path);
        // The format cannot announce an empty file; treat it as absent.
        if (!size || *size == 0 || *size > 0xFFFFFFFFu) return false;
        *pu64Size = *size;
        return true;
    }

    const CPublicServerSetup& m_Setup;
    bool m_bHandshakeDone = false;
};

class CPublicContentServerRole : public IRole {
public:
    CPublicContentServerRole(CNetdContext& context, std::shared_ptr<CPublicServerDirectory> pDirectory,
                             std::shared_ptr<CForeignSigner> pForeign, uint32_t uId, uint32_t uCellId,
                             uint16_t u16Port, uint32_t uAcceptDelayMs, EPcsFault eFault)
        : m_pDirectory(std::move(pDirectory)), m_uId(uId), m_u16Port(u16Port), m_uAcceptDelayMs(uAcceptDelayMs),
          m_Name("public-content-" + std::to_string(uId)) {
        m_Setup.pContext = &context;
        m_Setup.pForeign = std::move(pForeign);
        m_Setup.uCellId = uCellId;
        m_Setup.eFault = eFault;
    }

    std::string Name() const override { return m_Name; }
    uint16_t Port() const override { return m_u16Port; }
    uint32_t AcceptDelayMs() const override { return m_uAcceptDelayMs; }

    void Started(const common::CIPAddrPort& endpoint) override {
        m_pDirectory->Add(CPublicServerInfo{m_uId, m_Setup.uCellId, endpoint});
        // Our own connection fills the one-entry backlog, so that others wait.
        if (m_uAcceptDelayMs != 0) m_Parker = common::DoBlockingConnect(endpoint, nullptr);
        m_Setup.pContext->Log().Write(m_Name + " listening on " + endpoint.ToString() +
                                      " cell=" + std::to_string(m_Setup.uCellId));
    }
    std::unique_ptr<ISession> NewSession() override { return std::make_unique<CPublicContentSession>(m_Setup); }

private:
    CPublicServerSetup m_Setup;
    std::shared_ptr<CPublicServerDirectory> m_pDirectory;
    uint32_t m_uId;
    uint16_t m_u16Port;
    uint32_t m_uAcceptDelayMs;
    std::string m_Name;
    common::CSocket m_Parker;
};

// A client's connection: version handshake, then one query.
class CCSDSSession : public ISession {
public:
    CCSDSSession(CNetdContext& context, const CPublicServerDirectory& directory)
        : m_Context(context), m_Directory(directory) {}

    void Start(CReplyQueue& reply) override {
        if (m_Context.HasFault("csds-stall")) reply.Stall();
    }

    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            size_t uTaken = AnswerVersionHandshake(pData, uSize, reply, Varn::cuCSDSProtocolVersion,
                                                   m_Context.HasFault("csds-refuse-version"));
            m_bHandshakeDone = uTaken != 0;
            return uTaken;
        }
        size_t uWhole = WholeLengthPrefixedMessage(pData, uSize, Varn::cuCSDSCellSelectionBufferSize + 4);
        if (uWhole == 0) return 0;
        uint32_t uLength = static_cast<uint32_t>(uWhole - 4);
        common::CByteReader reader(pData + 4, uLength);
        uint8_t uQuery = 0;
        reader.ReadU8(uQuery);
        common::CByteWriter writer;
        const bool bStallReply = m_Context.HasFault("csds-stall-reply");
        if (uQuery == Varn::eCSDSQueryCellSelectionServers && uLength == 1) {
            std::vector<CPublicServerInfo> servers = m_Directory.All();
            uint32_t uCount = static_cast<uint32_t>(std::min<size_t>(servers.size(), 1365));
            writer.BE32(2 + 6 * uCount);
            writer.BE16(static_cast<uint16_t>(uCount));
            for (uint32_t i = 0; i < uCount; ++i) AppendEndpoint(writer, servers[i].endpoint);
            reply.AddLast(std::move(writer.Bytes()), bStallReply, "query=3 count=" + std::to_string(uCount));
            return uWhole;
        }
        if (uQuery != Varn::eCSDSQueryContentServers || (uLength != 21 && uLength != 25))
            throw common::CRuntimeError("bad request: query " + std::to_string(uQuery) + " length " + std::to_string(uLength));
        uint8_t uIgnored8 = 0, uForm = 0;
        uint16_t uMax = 0;
        uint32_t uAppId = 0, uAppVersion = 0, uCellId = 0, uIgnored = 0, uServerId = Varn::cuAnyContentServerId;
        reader.ReadU8(uIgnored8);
        reader.ReadU8(uForm);
        reader.ReadBE32(uAppId);
        reader.ReadBE32(uAppVersion);
        reader.ReadBE16(uMax);
        reader.ReadBE32(uCellId);
        reader.ReadBE32(uIgnored);
        if (uLength == 25) reader.ReadBE32(uServerId);

        struct CEntry {
            uint32_t uId;
            common::CIPAddrPort first, second;
        };
        std::vector<CEntry> entries;
        std::string what;
        if (uForm == Varn::eCSDSFormForCell) {
            for (const CPublicServerInfo& s : m_Directory.ForCell(uCellId, uMax)) entries.push_back({s.uId, s.endpoint, s.endpoint});
            what = "query=0 form=A max=" + std::to_string(uMax) + " cell=" + std::to_string(uCellId);
        } else {
            for (const CContentServerEntry& s :
                 m_Context.Shared<CContentServerList>().Holding(uCellId, uAppId, uAppVersion, uServerId, uMax))
                entries.push_back({s.uId, s.endpoint, s.endpoint});
            what = "query=0 form=B max=" + std::to_string(uMax) + " cell=" + std::to_string(uCellId) + " app=" +
                   std::to_string(uAppId) + " version=" + std::to_string(uAppVersion);
        }
        if (m_Context.HasFault("csds-too-many")) entries.push_back(entries.empty() ? CEntry{} : entries.back());
        uint32_t uCount = static_cast<uint32_t>(entries.size());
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

    void PeerClosed(size_t, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) return reply.Log("probe");
        throw common::CPeerGracefullyClosedConnectionCommException();
    }

private:
    CNetdContext& m_Context;
    const CPublicServerDirectory& m_Directory;
    bool m_bHandshakeDone = false;
};

class CCSDSRole : public IRole {
public:
    CCSDSRole(CNetdContext& context, std::shared_ptr<CPublicServerDirectory> pDirectory, uint16_t u16Port)
        : m_Context(context), m_pDirectory(std::move(pDirectory)), m_u16Port(u16Port) {}

    std::string Name() const override { return "csds"; }
    uint16_t Port() const override { return m_u16Port; }
    void Started(const common::CIPAddrPort& endpoint) override {
        m_Context.Announce(Varn::eServerKindContentServerDirectory, endpoint);
    }
    std::unique_ptr<ISession> NewSession() override { return std::make_unique<CCSDSSession>(m_Context, *m_pDirectory); }

private:
    CNetdContext& m_Context;
    std::shared_ptr<CPublicServerDirectory> m_pDirectory;
    uint16_t m_u16Port;
};

EPcsFault FaultFor(const CNetdContext& context, const std::string& perServer) {
    if (!perServer.empty()) {
        auto it = PcsFaultNames().find(perServer);
        if (it == PcsFaultNames().end()) throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": unknown public content server fault " + perServer);
        return it->second;
    }
    for (const auto& [name, fault] : PcsFaultNames())
        if (context.HasFault("pcs-" + name)) return fault;
    return EPcsFault::eNone;
}

const int s_Faults = [] {
    CNetdContext::DescribeFault("csds-refuse-version", "the content-server directory answers the version handshake with 0");
    CNetdContext::DescribeFault("csds-too-many", "the content-server directory lists one server more than asked for");
    CNetdContext::DescribeFault("pcs-bad-signature", "public content servers sign files with a key nobody trusts");
    CNetdContext::DescribeFault("pcs-zero-length", "public content servers announce every file with length 0");
    CNetdContext::DescribeFault("pcs-length-mismatch", "public content servers announce a second word one less than the length");
    CNetdContext::DescribeFault("pcs-truncated-file", "public content servers send half of each file, then close");
    CNetdContext::DescribeFault("pcs-refuse-version", "public content servers answer the version handshake with 0");
    CNetdContext::DescribeFault("csds-stall", "the content-server directory accepts, then never reads or writes");
    CNetdContext::DescribeFault("csds-stall-reply",
                                "the content-server directory answers the handshake, sends half the reply, then stalls");
    CNetdContext::DescribeFault("pcs-stall", "public content servers accept, then never read or write");
    CNetdContext::DescribeFault("pcs-stall-reply",
                                "public content servers answer the handshake, send half of each file reply, then stall");
    return 0;
}();

CRoleRegistrar s_Content("content", 30, [](CNetdContext& context) {
    auto pDirectory = std::make_shared<CPublicServerDirectory>();
    auto pForeign = std::make_shared<CForeignSigner>();
    RoleList roles;
    const std::map<uint32_t, const common::CNamedArgs*> configured = NumberedNamespaces(context, "PublicContentServer.");
    if (configured.empty()) {
        roles.push_back(std::make_unique<CPublicContentServerRole>(context, pDirectory, pForeign, 1,
                                                                   context.GetUnsigned("CellId", 1),
                                                                   context.GetPort("PublicContentServerPort", 0), 0,
                                                                   FaultFor(context, "")));
    }
    for (const auto& [uId, pArgs] : configured) {
        const common::CNamedArgs& args = *pArgs;
        auto get = [&args](const char* name) { return NamespaceValue(args, name); };
        std::string space = "PublicContentServer." + std::to_string(uId);
        std::string cell = get("CellId"), port = get("Port"), delay = get("AcceptDelayMs");
        uint32_t uPort = port.empty() ? 0 : ParseConfigU32(space + ".Port", port);
        if (uPort > 0xFFFF) throw common::CRuntimeError(space + ".Port is not a port: " + port);
        roles.push_back(std::make_unique<CPublicContentServerRole>(
            context, pDirectory, pForeign, uId, cell.empty() ? context.GetUnsigned("CellId", 1) : ParseConfigU32(space + ".CellId", cell),
            static_cast<uint16_t>(uPort), delay.empty() ? 0 : ParseConfigU32(space + ".AcceptDelayMs", delay),
            FaultFor(context, get("Fault"))));
    }
    roles.push_back(std::make_unique<CCSDSRole>(context, pDirectory,
                                                context.GetPort("ContentServerDirectoryPort", cu16DefaultCSDSPort)));
    return roles;
});

}  // namespace
}  // namespace netd
