// The public content servers: the files of ROOT/content (publish/ContentFiles.h)
// to any client, and the cell they are in.
//
// Wire: handshake u32 3 -> u8 accepted; requests u32 L, L bytes beginning
// with a u32 command: 0 file (u32 0, u16 0, u16 name length, name, u32
// parameter) -> u32 length, u32 length, bytes; 2 -> u32 cell id; 3 ends the
// session. A file that is not there ends the connection with a reset.
#include "roles/PublicContentServerRole.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "discovery/CellSelection.h"
#include "net/LengthPrefixedFrame.h"
#include "net/SocketOps.h"
#include "platform/FileSystem.h"
#include "publish/ContentFiles.h"
#include "roles/CPublicServerDirectory.h"
#include "server/NetdConfigValues.h"
#include "server/VersionHandshake.h"
#include "server/WholeFiles.h"
#include "server/WireFields.h"

namespace netd {
namespace {

// Longest request (a file name of 1024 bytes is plenty).
constexpr uint32_t cuMaxPublicRequest = 1024 + 16;
// Largest length prefix taken before the request length is judged.
constexpr uint32_t cuMaxLengthPrefix = 65536;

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

// What a public content server hands each of its sessions.
struct CPublicServerSetup {
    CNetdContext* pContext = nullptr;
    std::shared_ptr<CForeignSigner> pForeign;
    uint32_t uCellId = 0;
    CFaultSet faults;  // at most one
};

// A client's connection: version handshake, then file and cell-id requests
// until the client ends the session or closes.
class CPublicContentSession : public ISession {
public:
    explicit CPublicContentSession(const CPublicServerSetup& setup) : m_Setup(setup) {}

    void Start(CReplyQueue& reply) override {
        if (m_Setup.faults.Has(EFault::ePcsStall)) reply.Stall();
    }

    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            size_t uTaken = AnswerVersionHandshake(pData, uSize, reply, Varn::cuPublicContentServerProtocolVersion,
                                                   m_Setup.faults.Has(EFault::ePcsRefuseVersion));
            m_bHandshakeDone = uTaken != 0;
            return uTaken;
        }
        // The prefix is judged by the frame's own limit first, then the
        // length by what a request of this role can be.
        const common::CLengthPrefixedFrame frame = common::ExamineLengthPrefixedFrame(pData, uSize, cuMaxLengthPrefix);
        if (frame.eStatus == common::CLengthPrefixedFrame::EStatus::eMalformed) common::ThrowBadLengthPrefix();
        const uint32_t uLength = frame.uLength;
        if (uLength == 0) return 0;  // the prefix is not whole yet
        if (uLength < 4 || uLength > cuMaxPublicRequest)
            throw common::CRuntimeError("bad request length " + std::to_string(uLength));
        if (frame.eStatus == common::CLengthPrefixedFrame::EStatus::eNeedMore) return 0;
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
        return frame.Size();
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
        // Signatures are served as they are, whatever the fault.
        auto fault = [&](EFault eFault) { return !bSignature && m_Setup.faults.Has(eFault); };
        if (fault(EFault::ePcsZeroLength) || fault(EFault::ePcsLengthMismatch)) {
            bool bZero = fault(EFault::ePcsZeroLength);
            header.BE32(bZero ? 0 : uLength);
            header.BE32(bZero ? 0 : uLength - 1);
            reply.Add(std::move(header.Bytes()));
            reply.Log(logPrefix + (bZero ? " fault=zero-length" : " fault=length-mismatch"));
            return;
        }
        header.BE32(uLength);
        header.BE32(uLength);
        uint64_t u64Send = u64Size;
        if (fault(EFault::ePcsTruncatedFile)) u64Send = u64Size / 2;
        if (fault(EFault::ePcsStallReply)) {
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
        if (fault(EFault::ePcsStallReply)) {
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
        if (m_Setup.faults.Has(EFault::ePcsBadSignature) && IsSignatureName(name)) {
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
    CPublicContentServerRole(CNetdContext& context, CPublicServerDirectory& directory,
                             std::shared_ptr<CForeignSigner> pForeign, uint32_t uId, uint32_t uCellId,
                             CRoleAddress address, uint32_t uAcceptDelayMs, CFaultSet faults)
        : m_Directory(directory), m_uId(uId), m_Address(std::move(address)), m_uAcceptDelayMs(uAcceptDelayMs),
          m_Name("public-content-" + std::to_string(uId)) {
        m_Setup.pContext = &context;
        m_Setup.pForeign = std::move(pForeign);
        m_Setup.uCellId = uCellId;
        m_Setup.faults = std::move(faults);
    }

    std::string Name() const override { return m_Name; }
    CRoleAddress Address() const override { return m_Address; }
    uint32_t AcceptDelayMs() const override { return m_uAcceptDelayMs; }

    void Announce(const common::CIPAddrPort& announced) override {
        m_Directory.Add(CPublicServerInfo{m_uId, m_Setup.uCellId, announced});
    }
    void Started(const common::CIPAddrPort& endpoint) override {
        // Our own connection fills the one-entry backlog, so that others wait.
        if (m_uAcceptDelayMs != 0) m_Parker = common::DoBlockingConnect(endpoint, nullptr);
        m_Setup.pContext->Log().Write(m_Name + " listening on " + endpoint.ToString() +
                                      " cell=" + std::to_string(m_Setup.uCellId));
    }
    std::unique_ptr<ISession> NewSession() override { return std::make_unique<CPublicContentSession>(m_Setup); }

private:
    CPublicServerSetup m_Setup;
    CPublicServerDirectory& m_Directory;
    uint32_t m_uId;
    CRoleAddress m_Address;
    uint32_t m_uAcceptDelayMs;
    std::string m_Name;
    common::CSocket m_Parker;
};

// A server's own Fault= wins; without one, the first "pcs-" fault of the
// command line in name order.
CFaultSet FaultsFor(const CNetdContext& context, const std::string& perServer) {
    CFaultSet faults;
    if (!perServer.empty()) {
        std::optional<CFaultSetting> setting = ParseServerFault("pcs-", perServer);
        if (!setting)
            throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": unknown public content server fault " + perServer);
        faults.Add(*setting);
        return faults;
    }
    for (const std::string& name : context.FaultNames())
        if (name.rfind("pcs-", 0) == 0) {
            if (std::optional<CFaultSetting> setting = ParseServerFault("pcs-", name.substr(4))) faults.Add(*setting);
            break;
        }
    return faults;
}

}  // namespace

RoleList MakePublicContentServerRoles(CNetdContext& context) {
    CPublicServerDirectory& directory = context.Shared<CPublicServerDirectory>();
    auto pForeign = std::make_shared<CForeignSigner>();
    RoleList roles;
    const std::map<uint32_t, const common::CNamedArgs*> configured = NumberedNamespaces(context, "PublicContentServer.");
    if (configured.empty()) {
        roles.push_back(std::make_unique<CPublicContentServerRole>(context, directory, pForeign, 1,
                                                                   context.GetUnsigned("CellId", 1),
                                                                   RootRoleAddress(context, "PublicContentServer", 0), 0,
                                                                   FaultsFor(context, "")));
    }
    for (const auto& [uId, pArgs] : configured) {
        const common::CNamedArgs& args = *pArgs;
        auto get = [&args](const char* name) { return NamespaceValue(args, name); };
        std::string space = "PublicContentServer." + std::to_string(uId);
        std::string cell = get("CellId"), delay = get("AcceptDelayMs");
        roles.push_back(std::make_unique<CPublicContentServerRole>(
            context, directory, pForeign, uId, cell.empty() ? context.GetUnsigned("CellId", 1) : ParseConfigU32(space + ".CellId", cell),
            NamespaceRoleAddress(args, space, 0), delay.empty() ? 0 : ParseConfigU32(space + ".AcceptDelayMs", delay),
            FaultsFor(context, get("Fault"))));
    }
    return roles;
}

}  // namespace netd
