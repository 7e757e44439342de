// The config server role: client configuration record (command 1), the
// signed instance public key (command 4) and the content description record
// when the client's copy differs (command 9).
//
// Wire (big-endian): handshake u32 version (3) -> u8 accepted, u32 the
// client's address as seen; request u32 length L, L bytes starting with the
// command code; replies as each command below.
//
// Records are built from netd.cfg with the record builders at start and again
// whenever netd.cfg changes (checked at each new connection), and checked by
// building the client's record class over them, so the server never hands
// out what a client would refuse.
#include "roles/ConfigRole.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <cryptopp/sha.h>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "core/HexText.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/GeneralDirectoryServer.h"
#include "net/CNetworkException.h"
#include "net/LengthPrefixedFrame.h"
#include "platform/FileSystem.h"
#include "publish/RootKeyFiles.h"
#include "records/CClientConfigRecord.h"
#include "records/CContentDescriptionRecord.h"
#include "records/CRecordBuilder.h"
#include "server/NetdConfigKeys.h"
#include "server/NetdConfigValues.h"
#include "server/VersionHandshake.h"
#include "server/WholeFiles.h"
#include "server/WireFields.h"

namespace netd {
namespace {

constexpr uint16_t cu16DefaultConfigPort = 27031;
// The updater's own package, which may also be given at the root of netd.cfg.
constexpr const char* cszPackageNameForRoot = "KorvoAPIUpdater";
// Longest request: command 9 with its 20-byte digest.
constexpr uint32_t cuMaxRequestLength = 21;

using TDigest = std::array<uint8_t, 20>;

TDigest Sha1(const std::vector<uint8_t>& bytes) {
    TDigest digest{};
    CryptoPP::SHA1().CalculateDigest(digest.data(), bytes.data(), bytes.size());
    return digest;
}

// What every config server instance of one netd serves, built once.
struct CConfigContent {
    std::vector<uint8_t> clientConfigRecord;
    std::vector<uint8_t> contentDescriptionRecord;  // empty: no applications
    TDigest contentDescriptionDigest{};
    std::vector<uint8_t> instanceKey;  // empty: no keys in the root
    std::vector<uint8_t> instanceKeySignature;
    std::vector<uint8_t> rootPublicKey;
};

// "CustomPackageVersions KorvoAPIUpdater=7 ..." -> {name: version}
std::map<std::string, uint32_t> CustomPackageVersions(const common::CHierarchicalNamedArgs& config) {
    std::map<std::string, uint32_t> versions;
    if (const common::CNamedArgs* pArgs = config.Find("CustomPackageVersions"))
        for (const auto& [name, value] : pArgs->Entries()) {
            std::string bare = !name.empty() && name[0] == '!' ? name.substr(1) : name;
            versions[bare] = ParseLenientConfigU32(bare, value);
        }
    // A plain root-level line "KorvoAPIUpdater=7" is accepted too.
    const common::CNamedArgs* pRoot = config.Find("");
    const std::string* pRootValue = pRoot ? pRoot->Find(cszPackageNameForRoot) : nullptr;
    std::string rootValue = pRootValue ? *pRootValue : std::string();
    if (!rootValue.empty()) versions[cszPackageNameForRoot] = ParseLenientConfigU32(cszPackageNameForRoot, rootValue);
    return versions;
}

// One application per namespace "App.<id>": Name, InstallDirName,
// CurrentVersion, BetaVersion (empty: none), BetaPassword, Depots
// (comma-separated "ID" or "ID:MOUNT", MOUNT the directory below the install
// directory; default: the application id), DepotEncryptionKey, PublicKey
// (hex DER). The versions record lists the current and the beta version.
std::vector<Varn::TAppDescription> Applications(const common::CHierarchicalNamedArgs& config) {
    std::vector<Varn::TAppDescription> apps;
    for (const auto& entry : config.Spaces()) {
        const std::string& space = entry.first;
        const common::CNamedArgs& args = entry.second;
        if (space.rfind("App.", 0) != 0) continue;
        Varn::TAppDescription app;
        app.uAppId = ParseLenientConfigU32(space, space.substr(4));
        auto get = [&args](const char* name, const std::string& defaultValue) {
            const std::string* p = args.Find(name);
            return p && !p->empty() ? *p : defaultValue;
        };
        app.name = get("Name", "App" + std::to_string(app.uAppId));
        app.installDirName = get("InstallDirName", app.name);
        app.uCurrentVersionId = ParseLenientConfigU32(space + ".CurrentVersion", get("CurrentVersion", "0"));
        std::string beta = get("BetaVersion", "");
        if (!beta.empty()) {
            app.uBetaVersionId = ParseLenientConfigU32(space + ".BetaVersion", beta);
            app.versionIds.push_back(app.uBetaVersionId);
        }
        app.betaVersionPassword = get("BetaPassword", app.betaVersionPassword);
        app.depotEncryptionKey = get("DepotEncryptionKey", "");
        app.publicKeyText = get("PublicKey", "");
        std::string depots = get("Depots", std::to_string(app.uAppId));
        size_t start = 0;
        while (start <= depots.size()) {
            size_t comma = depots.find(',', start);
            std::string one = depots.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            size_t colon = one.find(':');
            if (!one.empty())
                app.filesystems.push_back(Varn::TDepotMount{ParseLenientConfigU32(space + ".Depots", one.substr(0, colon)),
                                                            colon == std::string::npos ? "" : one.substr(colon + 1),
                                                            false});
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        apps.push_back(std::move(app));
    }
    return apps;
}

std::shared_ptr<const CConfigContent> BuildContent(const CNetdContext& context,
                                                   const common::CHierarchicalNamedArgs& config) {
    auto pContent = std::make_shared<CConfigContent>();
    pContent->clientConfigRecord = Varn::MakeClientConfigRecordBuilder(CustomPackageVersions(config)).Serialize();
    Varn::CClientConfigRecord check(pContent->clientConfigRecord);  // throws when a client would refuse it

    std::vector<Varn::TAppDescription> apps = Applications(config);
    if (!apps.empty()) {
        pContent->contentDescriptionRecord = Varn::MakeContentDescriptionRecordBuilder(apps).Serialize();
        Varn::CContentDescriptionRecord checkApps(pContent->contentDescriptionRecord,
                                                  Varn::CContentDescriptionRecord::eStrippedDownRecord);
        pContent->contentDescriptionDigest = Sha1(pContent->contentDescriptionRecord);
    }

    if (platform::FileExists(context.RootPath(cszInstancePublicKeyFile))) {
        pContent->instanceKey = ReadWholeFile(context.RootPath(cszInstancePublicKeyFile));
        pContent->instanceKeySignature = ReadWholeFile(context.RootPath(cszInstancePublicKeySignatureFile));
        if (pContent->instanceKey.size() > 0xFFFF || pContent->instanceKeySignature.size() > 0xFFFF)
            throw common::CRuntimeError("instance key or signature too long", common::cStaticText);
        if (context.HasFault(EFault::eConfigBadInstanceSignature) && !pContent->instanceKeySignature.empty())
            pContent->instanceKeySignature[pContent->instanceKeySignature.size() / 2] ^= 0x01;
    }
    if (platform::FileExists(context.RootPath(cszRootPublicKeyFile)))
        pContent->rootPublicKey = ReadWholeFile(context.RootPath(cszRootPublicKeyFile));
    return pContent;
}

// The content the config servers hand out, built again when netd.cfg
// changes, so that what korvo-netd app create, depot publish and pkg publish
// write is announced without a restart. Each new connection compares the
// file's bytes (a small file) with those the content was built from; a
// netd.cfg that no longer builds is logged and the last good content stays.
class CConfigContentSource {
public:
    explicit CConfigContentSource(CNetdContext& context)
        : m_Context(context), m_Text(ReadConfigText()), m_pContent(BuildContent(context, context.Config())) {}

    std::shared_ptr<const CConfigContent> Current() {
        std::lock_guard<std::mutex> guard(m_Lock);
        std::string text;
        try {
            text = ReadConfigText();
        } catch (const std::exception&) {
            return m_pContent;  // being replaced right now: the next connection sees it
        }
        if (text == m_Text) return m_pContent;
        m_Text = text;
        try {
            const common::CHierarchicalNamedArgs config =
                LoadNetdConfigText(text, m_Context.RootPath(cszNetdConfigFile));
            m_pContent = BuildContent(m_Context, config);
            m_Context.Log().Write(std::string("config reloaded ") + cszNetdConfigFile);
        } catch (const std::exception& e) {
            m_Context.Log().Write(ELogLevel::eWarn, std::string("config kept the previous records, ") +
                                                        cszNetdConfigFile + ": " + e.what());
        }
        return m_pContent;
    }

private:
    std::string ReadConfigText() const {
        std::vector<uint8_t> bytes = ReadWholeFile(m_Context.RootPath(cszNetdConfigFile));
        return std::string(bytes.begin(), bytes.end());
    }

    CNetdContext& m_Context;
    std::mutex m_Lock;
    std::string m_Text;
    std::shared_ptr<const CConfigContent> m_pContent;
};

// A client's connection: version handshake, then one command.
class CConfigSession : public ISession {
public:
    CConfigSession(CNetdContext& context, std::shared_ptr<const CConfigContent> pContent, bool bRefuseVersion)
        : m_Context(context), m_pContent(std::move(pContent)), m_Content(*m_pContent), m_bRefuseVersion(bRefuseVersion) {}

    void Start(CReplyQueue& reply) override {
        if (m_Context.HasFault(EFault::eConfigStall)) reply.Stall();
    }

    size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) override {
        if (!m_bHandshakeDone) {
            // Accepted: u8 1, then the client's address as seen here, octets
            // in dotted order.
            uint8_t address[4];
            std::memcpy(address, &reply.Peer().m_u32IPAddr, 4);
            size_t uTaken = AnswerVersionHandshake(pData, uSize, reply, Varn::cuConfigServerProtocolVersion,
                                                   m_bRefuseVersion, {1, address[0], address[1], address[2], address[3]});
            m_bHandshakeDone = uTaken != 0;
            return uTaken;
        }
        const common::CLengthPrefixedFrame frame = common::ExamineLengthPrefixedFrame(pData, uSize, cuMaxRequestLength);
        if (frame.eStatus == common::CLengthPrefixedFrame::EStatus::eMalformed)
            throw common::CRuntimeError("bad request length " + std::to_string(frame.uLength));
        if (frame.eStatus == common::CLengthPrefixedFrame::EStatus::eNeedMore) return 0;
        const uint32_t uLength = frame.uLength;
        uint8_t uCommand = pData[4];
        switch (uCommand) {
        case Varn::eConfigServerGetClientConfigRecord:
            RequireLength(uLength, 1);
            ServeClientConfigRecord(reply);
            break;
        case Varn::eConfigServerGetInstancePublicKey:
            RequireLength(uLength, 1);
            ServeInstanceKey(reply);
            break;
        case Varn::eConfigServerGetContentDescriptionRecordIfChanged: {
            TDigest digest{};
            if (uLength - 1 < digest.size())
                ThrowNotEnough("ptr,len");
            RequireLength(uLength, 1 + digest.size());
            std::memcpy(digest.data(), pData + 5, digest.size());
            ServeContentDescription(reply, digest);
            break;
        }
        default:
            throw common::CRuntimeError("unknown command " + std::to_string(uCommand));
        }
        return frame.Size();
    }

    // A close after the handshake with no request under way (a health check
    // of another directory, or a client done with its requests) ends the
    // session quietly; one in the middle of a request is logged.
    void PeerClosed(size_t uPending, CReplyQueue&) override {
        if (m_bHandshakeDone && uPending == 0) return;
        throw common::CPeerGracefullyClosedConnectionCommException();
    }

private:
    static void RequireLength(uint32_t uLength, size_t uUsed) {
        if (uLength != uUsed) throw common::CRuntimeError("ProtocolError - Message not fully consumed", common::cStaticText);
    }

    void Answer(CReplyQueue& reply, std::vector<uint8_t> bytes) {
        reply.AddLast(std::move(bytes), m_Context.HasFault(EFault::eConfigStallReply));
    }

    void ServeClientConfigRecord(CReplyQueue& reply) {
        const std::vector<uint8_t>& record = m_Content.clientConfigRecord;
        common::CByteWriter writer;
        writer.BE32(static_cast<uint32_t>(record.size()));
        writer.Append(record.data(), record.size());
        reply.Log("command=1 bytes=" + std::to_string(record.size()));
        Answer(reply, std::move(writer.Bytes()));
    }

    void ServeInstanceKey(CReplyQueue& reply) {
        if (m_Content.instanceKey.empty())
            throw common::CRuntimeError("command=4 but the network root has no keys (run korvo-netd keygen)",
                                        common::cStaticText);
        const std::vector<uint8_t>& key = m_Content.instanceKey;
        const std::vector<uint8_t>& signature = m_Content.instanceKeySignature;
        common::CByteWriter writer;
        writer.BE16(static_cast<uint16_t>(key.size()));
        writer.Append(key.data(), key.size());
        writer.BE16(static_cast<uint16_t>(signature.size()));
        writer.Append(signature.data(), signature.size());
        reply.Log("command=4 key=" + std::to_string(key.size()) + " signature=" + std::to_string(signature.size()));
        Answer(reply, std::move(writer.Bytes()));
    }

    void ServeContentDescription(CReplyQueue& reply, const TDigest& clientDigest) {
        const std::vector<uint8_t>& record = m_Content.contentDescriptionRecord;
        bool bSend = !record.empty() && clientDigest != m_Content.contentDescriptionDigest;
        common::CByteWriter writer;
        writer.U8(0);  // not offline
        writer.U8(0);
        writer.U8(0);
        writer.BE32(0);
        writer.BE32(0);
        writer.BE32(bSend ? static_cast<uint32_t>(record.size()) : 0);
        if (bSend) writer.Append(record.data(), record.size());
        reply.Log("command=9 bytes=" + std::to_string(bSend ? record.size() : 0));
        Answer(reply, std::move(writer.Bytes()));
    }

    CNetdContext& m_Context;
    std::shared_ptr<const CConfigContent> m_pContent;  // as it was when the connection came
    const CConfigContent& m_Content;
    bool m_bRefuseVersion;
    bool m_bHandshakeDone = false;
};

class CConfigRole : public IRole {
public:
    CConfigRole(CNetdContext& context, std::shared_ptr<CConfigContentSource> pSource, std::string name,
                CRoleAddress address, bool bRefuseVersion)
        : m_Context(context), m_pSource(std::move(pSource)), m_Name(std::move(name)), m_Address(std::move(address)),
          m_bRefuseVersion(bRefuseVersion) {}

    std::string Name() const override { return m_Name; }
    CRoleAddress Address() const override { return m_Address; }
    void Announce(const common::CIPAddrPort& announced) override {
        m_Context.Announce(Varn::eServerKindConfig, announced);
    }
    bool Described() const override { return !m_bRefuseVersion; }
    void Reload() override { m_pSource->Current(); }
    std::unique_ptr<ISession> NewSession() override {
        return std::make_unique<CConfigSession>(m_Context, m_pSource->Current(), m_bRefuseVersion);
    }

private:
    CNetdContext& m_Context;
    std::shared_ptr<CConfigContentSource> m_pSource;
    std::string m_Name;
    CRoleAddress m_Address;
    bool m_bRefuseVersion;
};

// Adds the root public key to the client configuration.
class CRootKeySetting : public IRole {
public:
    CRootKeySetting(CNetdContext& context, std::shared_ptr<const CConfigContent> pContent)
        : m_Context(context), m_pContent(std::move(pContent)) {}
    std::string Name() const override { return "root-key"; }
    CRoleAddress Address() const override { return LoopbackRoleAddress(Name()); }
    bool Listens() const override { return false; }
    void Started(const common::CIPAddrPort&) override {
        if (!m_pContent->rootPublicKey.empty())
            m_Context.AddClientConfigLines(Varn::FormatRootPublicKeyConfig(common::HexEncode(m_pContent->rootPublicKey, true)));
    }

private:
    CNetdContext& m_Context;
    std::shared_ptr<const CConfigContent> m_pContent;
};

}  // namespace

RoleList MakeConfigRoles(CNetdContext& context) {
    auto pSource = std::make_shared<CConfigContentSource>(context);
    RoleList roles;
    roles.push_back(std::make_unique<CRootKeySetting>(context, pSource->Current()));
    if (context.HasFault(EFault::eConfigRefuseVersion))
        roles.push_back(std::make_unique<CConfigRole>(context, pSource, "config-refusing-version",
                                                      LoopbackRoleAddress("--fault config-refuse-version"), true));
    roles.push_back(std::make_unique<CConfigRole>(context, pSource, "config",
                                                  RootRoleAddress(context, "ConfigServer", cu16DefaultConfigPort), false));
    return roles;
}

}  // namespace netd
