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
#include "ContentRoles.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "NetdRoles.h"
#include "core/CRuntimeError.h"
#include "discovery/CellSelection.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/GeneralDirectoryServer.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "platform/FileSystem.h"

namespace netd {

// Accepts only a single printable ASCII name: empty, "." and "..", any byte at or below space or
// above '~', and the separators '/', '\\' and ':' are refused, so the name cannot point into
// another directory. "a b" fails on the space; "data.bin" passes.
bool IsServableFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x21 || c > 0x7E || c == '/' || c == '\\' || c == ':') return false;
    return true;
}

namespace {

// Used when netd.cfg gives no ContentServerDirectoryPort.
constexpr uint16_t cu16DefaultCSDSPort = 27032;
// Names ending in this suffix are signature files: the length faults spare them, and the
// bad-signature fault makes them up.
constexpr const char* cszSignatureSuffix = "_rsa_signature";
// Longest request of either role (a file name of 1024 bytes is plenty).
constexpr uint32_t cuMaxPublicRequest = 1024 + 16;
// Files are sent in pieces of this many bytes; the public server's message size limit is twice
// this.
constexpr uint32_t cuSendPiece = 32768;

// Reads the client's u32 version and answers u8 1 when it is uExpected and
// the role does not refuse, else 0 (logged). A client that connects and
// closes without a word (a cell-selection probe) is logged as "probe".
// True when the session goes on.
bool AnswerVersionHandshake(CNetdContext& context, const std::string& role, common::CTcpServerConnection& connection,
                            uint32_t uExpected, bool bRefuse) {
    common::CWSABUFWrapper& wrapper = connection.Wrapper();
    try {
        // Only a graceful close before the first four bytes counts as a probe; other failures
        // propagate to the caller.
        connection.ReceiveExactly(4);
    } catch (const common::CPeerGracefullyClosedConnectionCommException&) {
        context.Log().Write(role, connection.Peer(), "probe");
        return false;
    }
    uint32_t uVersion = wrapper.ExtractNextU32();
    wrapper.FinishedExtracting();
    // Accepted only when the role does not refuse and the version matches exactly.
    bool bAccept = !bRefuse && uVersion == uExpected;
    wrapper.AppendU8(bAccept ? 1 : 0);
    connection.Send();
    // The refusal is logged after the 0 byte has gone out.
    if (!bAccept) context.Log().Write(role, connection.Peer(), "handshake refused version " + std::to_string(uVersion));
    return bAccept;
}

// Each public content server has at most one fault, chosen by FaultFor.
enum class EPcsFault { eNone, eBadSignature, eZeroLength, eLengthMismatch, eTruncatedFile, eRefuseVersion };

// std::map iterates these names alphabetically, and FaultFor relies on that order when several
// pcs- faults are set.
const std::map<std::string, EPcsFault>& PcsFaultNames() {
    static const std::map<std::string, EPcsFault> s_Names = {
        {"bad-signature", EPcsFault::eBadSignature},   {"zero-length", EPcsFault::eZeroLength},
        {"length-mismatch", EPcsFault::eLengthMismatch}, {"truncated-file", EPcsFault::eTruncatedFile},
        {"refuse-version", EPcsFault::eRefuseVersion},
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
    // Called from each public server's Started; the mutex lets this overlap with the CSDS reading
    // the list.
    void Add(const CPublicServerInfo& info) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Servers.push_back(info);
    }
    // Returns a copy taken under the lock, so callers iterate without holding it.
    std::vector<CPublicServerInfo> All() const {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Servers;
    }
    // The servers of the cell first, then the others, at most uMax.
    std::vector<CPublicServerInfo> ForCell(uint32_t uCellId, uint32_t uMax) const {
        std::vector<CPublicServerInfo> all = All();
        // stable_partition keeps the list order inside each group: A (cell 2), B (cell 1), C (cell
        // 1) asked for cell 1 with uMax 2 give B, C.
        std::stable_partition(all.begin(), all.end(), [uCellId](const CPublicServerInfo& s) { return s.uCellId == uCellId; });
        if (all.size() > uMax) all.resize(uMax);
        return all;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<CPublicServerInfo> m_Servers;
};

// A whole decimal number within 32 bits (no sign, nothing after it).
uint32_t ParseU32(const std::string& what, const std::string& text) {
    uint32_t value = 0;
    const char* pEnd = text.data() + text.size();
    auto [pStop, error] = std::from_chars(text.data(), pEnd, value);
    if (text.empty() || error != std::errc() || pStop != pEnd)
        throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + what + " is not an unsigned number: " + text);
    return value;
}

// Signs with a key pair made up at start, so that the signature has the
// right length but verifies with no key the clients trust.
class CForeignSigner {
public:
    // The key pair is made on the first Sign under the lock and reused afterwards by every server
    // sharing this signer. A 2048-bit key gives 256-byte signatures, so the length matches a real
    // one of that key size.
    std::string Sign(const std::vector<uint8_t>& data) {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!m_pSigner) {
            CryptoPP::RSA::PrivateKey key;
            key.GenerateRandomWithKeySize(m_Rng, 2048);
            m_pSigner = std::make_unique<CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer>(key);
        }
        std::string signature;
        // PKCS#1 v1.5 with SHA-1 over the whole file.
        CryptoPP::ArraySource(data.data(), data.size(), true,
                              new CryptoPP::SignerFilter(m_Rng, *m_pSigner, new CryptoPP::StringSink(signature)));
        return signature;
    }

private:
    std::mutex m_Lock;
    CryptoPP::AutoSeededRandomPool m_Rng;
    std::unique_ptr<CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer> m_pSigner;
};

class CPublicContentServerRole : public IRole {
public:
    CPublicContentServerRole(CNetdContext& context, std::shared_ptr<CPublicServerDirectory> pDirectory,
                             std::shared_ptr<CForeignSigner> pForeign, uint32_t uId, uint32_t uCellId,
                             uint16_t u16Port, uint32_t uAcceptDelayMs, EPcsFault eFault)
        : m_Context(context), m_pDirectory(std::move(pDirectory)), m_pForeign(std::move(pForeign)), m_uId(uId),
          m_uCellId(uCellId), m_u16Port(u16Port), m_uAcceptDelayMs(uAcceptDelayMs), m_eFault(eFault),
          m_Name("public-content-" + std::to_string(uId)) {}

    std::string Name() const override { return m_Name; }
    uint16_t Port() const override { return m_u16Port; }
    uint32_t AcceptDelayMs() const override { return m_uAcceptDelayMs; }
    common::CTcpServerLimits Limits() const override {
        common::CTcpServerLimits limits;
        // Requests are small; twice the send piece leaves room for any of them.
        limits.uMaxMessageSize = 2 * cuSendPiece;
        limits.uIdleTimeoutMs = 10000;
        // With an accept delay the listen backlog is set to 0, so the connection made in Started
        // takes the queue.
        if (m_uAcceptDelayMs != 0) limits.nListenBacklog = 0;
        return limits;
    }

    void Started(const common::CIPAddrPort& endpoint) override {
        // The endpoint is known only once the listener is bound, so the directory is filled here;
        // the CSDS hands out only what has been added.
        m_pDirectory->Add(CPublicServerInfo{m_uId, m_uCellId, endpoint});
        // Our own connection fills the one-entry backlog, so that others wait.
        if (m_uAcceptDelayMs != 0) m_Parker = common::DoBlockingConnect(endpoint, nullptr);
        m_Context.Log().Write(m_Name + " listening on " + endpoint.ToString() + " cell=" + std::to_string(m_uCellId));
    }

    // Handshake, then requests until the client ends the session, closes, or ServeFile says the
    // connection must end.
    void Serve(common::CTcpServerConnection& connection) override {
        if (!AnswerVersionHandshake(m_Context, m_Name, connection, Varn::cuPublicContentServerProtocolVersion,
                                    m_eFault == EPcsFault::eRefuseVersion))
            return;
        common::CWSABUFWrapper& wrapper = connection.Wrapper();
        for (;;) {
            uint32_t uLength = 0;
            try {
                // Receives one u32-prefixed request into the wrapper and returns its body length.
                uLength = connection.ReceiveLengthPrefixedMsg();
            } catch (const common::CPeerGracefullyClosedConnectionCommException&) {
                return;  // a client may close after any reply
            }
            // Fewer than 4 bytes cannot hold the command word.
            if (uLength < 4 || uLength > cuMaxPublicRequest)
                throw common::CRuntimeError("bad request length " + std::to_string(uLength));
            uint32_t uCommand = wrapper.ExtractNextU32();
            if (uCommand == Varn::ePublicContentServerEndSession) {
                wrapper.FinishedExtracting();
                m_Context.Log().Write(m_Name, connection.Peer(), "command=3 end");
                return;
            }
            if (uCommand == Varn::ePublicContentServerQuery) {
                wrapper.FinishedExtracting();
                // Command 2 is answered with the cell id alone, and the session goes on.
                wrapper.AppendU32(m_uCellId);
                connection.Send();
                m_Context.Log().Write(m_Name, connection.Peer(), "command=2 cell=" + std::to_string(m_uCellId));
                continue;
            }
            if (uCommand != Varn::ePublicContentServerGetFile)
                throw common::CRuntimeError("unknown command " + std::to_string(uCommand));
            // The two fields before the name length are read and ignored.
            wrapper.ExtractNextU32();
            wrapper.ExtractNextU16();
            uint16_t uNameLength = wrapper.ExtractNextU16();
            std::string name(uNameLength, '\0');
            // A zero-length name skips the extract; Load then refuses the empty name as not
            // servable.
            if (uNameLength != 0) wrapper.ExtractNext(name.data(), uNameLength);
            uint32_t uParameter = wrapper.ExtractNextU32();
            wrapper.FinishedExtracting();
            if (!ServeFile(connection, name, uParameter)) return;
        }
    }

private:
    // False when the connection must end (missing file, truncation fault).
    bool ServeFile(common::CTcpServerConnection& connection, const std::string& name, uint32_t uParameter) {
        const std::string logPrefix = "command=0 file=" + name + " param=" + std::to_string(uParameter);
        std::vector<uint8_t> bytes;
        // A missing or unservable file: abort-on-close makes ending the connection send a reset,
        // as the wire description states.
        if (!Load(name, &bytes)) {
            m_Context.Log().Write(m_Name, connection.Peer(), logPrefix + " missing");
            common::SetSocketToAbortWhenClosed(connection.Socket());
            return false;
        }
        common::CWSABUFWrapper& wrapper = connection.Wrapper();
        // Load only returns non-empty files within 32 bits, so this cast is exact and uLength is
        // at least 1.
        uint32_t uLength = static_cast<uint32_t>(bytes.size());
        bool bSignature = IsSignatureName(name);
        // The faults spare signature files so that only the file itself misbehaves.
        if (m_eFault == EPcsFault::eZeroLength && !bSignature) {
            wrapper.AppendU32(0);
            wrapper.AppendU32(0);
            connection.Send();
            m_Context.Log().Write(m_Name, connection.Peer(), logPrefix + " fault=zero-length");
            return true;
        }
        if (m_eFault == EPcsFault::eLengthMismatch && !bSignature) {
            wrapper.AppendU32(uLength);
            // uLength is at least 1, so one less never wraps.
            wrapper.AppendU32(uLength - 1);
            connection.Send();
            m_Context.Log().Write(m_Name, connection.Peer(), logPrefix + " fault=length-mismatch");
            return true;
        }
        size_t uSend = bytes.size();
        // A 1000-byte file is announced as 1000, 500 bytes are sent, then the connection ends.
        if (m_eFault == EPcsFault::eTruncatedFile && !bSignature) uSend = bytes.size() / 2;
        wrapper.AppendU32(uLength);
        wrapper.AppendU32(uLength);
        connection.Send();
        // Each piece is appended and sent on its own, so the wrapper holds at most cuSendPiece
        // file bytes: 70000 bytes go as 32768, 32768 and 4464.
        for (size_t at = 0; at < uSend; at += cuSendPiece) {
            uint32_t uPiece = static_cast<uint32_t>(std::min<size_t>(cuSendPiece, uSend - at));
            wrapper.Append(bytes.data() + at, uPiece);
            connection.Send();
        }
        // Only the truncation fault leaves uSend short of the file size.
        if (uSend != bytes.size()) {
            m_Context.Log().Write(m_Name, connection.Peer(), logPrefix + " bytes=" + std::to_string(uSend) +
                                                                  " fault=truncated-file");
            return false;
        }
        m_Context.Log().Write(m_Name, connection.Peer(), logPrefix + " bytes=" + std::to_string(bytes.size()));
        return true;
    }

    static bool IsSignatureName(const std::string& name) {
        const size_t n = std::char_traits<char>::length(cszSignatureSuffix);
        // The name must be strictly longer than the suffix, so the suffix alone is not a signature
        // name.
        return name.size() > n && name.compare(name.size() - n, n, cszSignatureSuffix) == 0;
    }

    bool Load(const std::string& name, std::vector<uint8_t>* pBytes) {
        if (!IsServableFileName(name)) return false;
        const std::string directory = m_Context.RootPath(cszContentDirectory) + "/";
        // Under the bad-signature fault the signature is made fresh over the base file with the
        // foreign key; any stored signature file is ignored, and a missing base counts as a
        // missing file.
        if (m_eFault == EPcsFault::eBadSignature && IsSignatureName(name)) {
            std::string base = name.substr(0, name.size() - std::char_traits<char>::length(cszSignatureSuffix));
            if (!platform::FileExists(directory + base)) return false;
            std::string signature = m_pForeign->Sign(ReadWholeFile(directory + base));
            pBytes->assign(signature.begin(), signature.end());
            return true;
        }
        if (!platform::FileExists(directory + name)) return false;
        *pBytes = ReadWholeFile(directory + name);
        // The format cannot announce an empty file; treat it as absent.
        return !pBytes->empty() && pBytes->size() <= 0xFFFFFFFFu;
    }

    CNetdContext& m_Context;
    std::shared_ptr<CPublicServerDirectory> m_pDirectory;
    std::shared_ptr<CForeignSigner> m_pForeign;
    uint32_t m_uId;
    uint32_t m_uCellId;
    uint16_t m_u16Port;
    uint32_t m_uAcceptDelayMs;
    EPcsFault m_eFault;
    std::string m_Name;
    // Holds the connection made in Started when there is an accept delay, for as long as the role
    // lives.
    common::CSocket m_Parker;
};

class CCSDSRole : public IRole {
public:
    CCSDSRole(CNetdContext& context, std::shared_ptr<CPublicServerDirectory> pDirectory, uint16_t u16Port)
        : m_Context(context), m_pDirectory(std::move(pDirectory)), m_u16Port(u16Port) {}

    std::string Name() const override { return "csds"; }
    uint16_t Port() const override { return m_u16Port; }
    common::CTcpServerLimits Limits() const override {
        common::CTcpServerLimits limits;
        // Room for the largest cell-selection buffer plus its u32 length.
        limits.uMaxMessageSize = Varn::cuCSDSCellSelectionBufferSize + 4;
        limits.uIdleTimeoutMs = 10000;
        return limits;
    }
    void Started(const common::CIPAddrPort& endpoint) override {
        m_Context.Announce(Varn::eServerKindContentServerDirectory, endpoint);
    }

    // One handshake and one query per connection.
    void Serve(common::CTcpServerConnection& connection) override {
        if (!AnswerVersionHandshake(m_Context, "csds", connection, Varn::cuCSDSProtocolVersion,
                                    m_Context.HasFault("csds-refuse-version")))
            return;
        common::CWSABUFWrapper& wrapper = connection.Wrapper();
        uint32_t uLength = connection.ReceiveLengthPrefixedMsg();
        uint8_t uQuery = wrapper.ExtractNextU8();
        // Query 3 lists every public server, whatever its cell, and is valid only with a 1-byte
        // body.
        if (uQuery == Varn::eCSDSQueryCellSelectionServers && uLength == 1) {
            wrapper.FinishedExtracting();
            std::vector<CPublicServerInfo> servers = m_pDirectory->All();
            // Capped at 1365 entries: 2 + 6 × 1365 = 8192 bytes of body.
            uint32_t uCount = static_cast<uint32_t>(std::min<size_t>(servers.size(), 1365));
            wrapper.AppendU32(2 + 6 * uCount);
            wrapper.AppendU16(static_cast<uint16_t>(uCount));
            for (uint32_t i = 0; i < uCount; ++i)
                servers[i].endpoint.Serialize(wrapper.AppendGap(common::cuSizeOfSerializedIPAddrPort));
            connection.Send();
            m_Context.Log().Write("csds", connection.Peer(), "query=3 count=" + std::to_string(uCount));
            return;
        }
        // Query 0 is 21 bytes: three u8 fields, u32 app id, u32 version, u16 max, u32 cell id and
        // one more u32; the 25-byte form adds a u32 server id.
        if (uQuery != Varn::eCSDSQueryContentServers || (uLength != 21 && uLength != 25))
            throw common::CRuntimeError("bad request: query " + std::to_string(uQuery) + " length " + std::to_string(uLength));
        // The byte after the query code is read and ignored, as is the u32 after the cell id.
        wrapper.ExtractNextU8();
        uint8_t uForm = wrapper.ExtractNextU8();
        uint32_t uAppId = wrapper.ExtractNextU32();
        uint32_t uAppVersion = wrapper.ExtractNextU32();
        uint16_t uMax = wrapper.ExtractNextU16();
        uint32_t uCellId = wrapper.ExtractNextU32();
        wrapper.ExtractNextU32();
        // Only the 25-byte form names a server; the 21-byte form matches any.
        uint32_t uServerId = uLength == 25 ? wrapper.ExtractNextU32() : Varn::cuAnyContentServerId;
        wrapper.FinishedExtracting();

        struct CEntry {
            uint32_t uId;
            common::CIPAddrPort first, second;
        };
        std::vector<CEntry> entries;
        std::string what;
        // Form A answers with the public content servers, those of the asked cell first; each
        // endpoint is sent as both the public and the session endpoint.
        if (uForm == Varn::eCSDSFormForCell) {
            for (const CPublicServerInfo& s : m_pDirectory->ForCell(uCellId, uMax)) entries.push_back({s.uId, s.endpoint, s.endpoint});
            what = "query=0 form=A max=" + std::to_string(uMax) + " cell=" + std::to_string(uCellId);
        } else {
            // Form B numbers the announced content session servers from 1 in the order Announced
            // returns them; the counter moves on for every server, so an id always names the same
            // position whether or not it is filtered out.
            uint32_t uId = 1;
            for (const common::CIPAddrPort& e : m_Context.Announced(cuNetdKindContentSessionServer)) {
                // A uMax of 0 yields no entries.
                if (entries.size() >= uMax) break;
                if (uServerId == Varn::cuAnyContentServerId || uServerId == uId) entries.push_back({uId, e, e});
                ++uId;
            }
            what = "query=0 form=B max=" + std::to_string(uMax) + " cell=" + std::to_string(uCellId) + " app=" +
                   std::to_string(uAppId) + " version=" + std::to_string(uAppVersion);
        }
        // The fault adds one entry beyond the request: a copy of the last, or a zeroed entry when
        // the list is empty.
        if (m_Context.HasFault("csds-too-many")) entries.push_back(entries.empty() ? CEntry{} : entries.back());
        uint32_t uCount = static_cast<uint32_t>(entries.size());
        // An empty answer is only the u32 length 0, with no count field.
        if (uCount == 0) {
            wrapper.AppendU32(0);
        } else {
            // Body length: 2 bytes of count plus one fixed-size entry per server.
            wrapper.AppendU32(2 + Varn::cuCSDSContentServerEntrySize * uCount);
            wrapper.AppendU16(static_cast<uint16_t>(uCount));
            for (const CEntry& entry : entries) {
                wrapper.AppendU32(entry.uId);
                entry.first.Serialize(wrapper.AppendGap(common::cuSizeOfSerializedIPAddrPort));
                entry.second.Serialize(wrapper.AppendGap(common::cuSizeOfSerializedIPAddrPort));
            }
        }
        connection.Send();
        m_Context.Log().Write("csds", connection.Peer(), what + " count=" + std::to_string(uCount));
    }

private:
    CNetdContext& m_Context;
    std::shared_ptr<CPublicServerDirectory> m_pDirectory;
    uint16_t m_u16Port;
};

// A per-server Fault value wins and must be a known name; otherwise the first global pcs- fault in
// alphabetical order applies, so pcs-zero-length together with pcs-bad-signature gives
// eBadSignature.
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

// Runs once during static initialization to register the fault descriptions; the int only holds
// the call.
const int s_Faults = [] {
    CNetdContext::DescribeFault("csds-refuse-version", "the content-server directory answers the version handshake with 0");
    CNetdContext::DescribeFault("csds-too-many", "the content-server directory lists one server more than asked for");
    CNetdContext::DescribeFault("pcs-bad-signature", "public content servers sign files with a key nobody trusts");
    CNetdContext::DescribeFault("pcs-zero-length", "public content servers announce every file with length 0");
    CNetdContext::DescribeFault("pcs-length-mismatch", "public content servers announce a second word one less than the length");
    CNetdContext::DescribeFault("pcs-truncated-file", "public content servers send half of each file, then close");
    CNetdContext::DescribeFault("pcs-refuse-version", "public content servers answer the version handshake with 0");
    return 0;
}();

CRoleRegistrar s_Content("content", 30, [](CNetdContext& context) {
    // One directory and one foreign signer are shared by every public server and the CSDS.
    auto pDirectory = std::make_shared<CPublicServerDirectory>();
    auto pForeign = std::make_shared<CForeignSigner>();
    RoleList roles;
    // Keyed by id, so servers are created in ascending id order; two namespaces with the same
    // number, such as ".1" and ".01", leave only one entry.
    std::map<uint32_t, const common::CNamedArgs*> configured;
    for (const auto& [space, args] : context.Config().Spaces())
        if (space.rfind("PublicContentServer.", 0) == 0)
            configured[ParseU32(space, space.substr(std::char_traits<char>::length("PublicContentServer.")))] = &args;
    // Only without any PublicContentServer namespace: one server, id 1, with the root-level CellId
    // and PublicContentServerPort (default 0) and no accept delay.
    if (configured.empty()) {
        roles.push_back(std::make_unique<CPublicContentServerRole>(context, pDirectory, pForeign, 1,
                                                                   context.GetUnsigned("CellId", 1),
                                                                   context.GetPort("PublicContentServerPort", 0), 0,
                                                                   FaultFor(context, "")));
    }
    for (const auto& [uId, pArgs] : configured) {
        const common::CNamedArgs* pNamed = pArgs;  // clang 14 cannot capture a structured binding
        auto get = [pNamed](const char* name) {
            const std::string* p = pNamed->Find(name);
            return p ? *p : std::string();
        };
        std::string space = "PublicContentServer." + std::to_string(uId);
        // An absent key gives an empty string, which below means the default.
        std::string cell = get("CellId"), port = get("Port"), delay = get("AcceptDelayMs");
        uint32_t uPort = port.empty() ? 0 : ParseU32(space + ".Port", port);
        // ParseU32 allows any 32-bit value, so the port range is checked here.
        if (uPort > 0xFFFF) throw common::CRuntimeError(space + ".Port is not a port: " + port);
        roles.push_back(std::make_unique<CPublicContentServerRole>(
            context, pDirectory, pForeign, uId, cell.empty() ? context.GetUnsigned("CellId", 1) : ParseU32(space + ".CellId", cell),
            static_cast<uint16_t>(uPort), delay.empty() ? 0 : ParseU32(space + ".AcceptDelayMs", delay),
            FaultFor(context, get("Fault"))));
    }
    // The CSDS is pushed after every public content server.
    roles.push_back(std::make_unique<CCSDSRole>(context, pDirectory,
                                                context.GetPort("ContentServerDirectoryPort", cu16DefaultCSDSPort)));
    return roles;
});

}  // namespace
}  // namespace netd
