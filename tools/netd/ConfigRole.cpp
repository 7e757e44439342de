// The config server role: client configuration record (command 1), the
// signed instance public key (command 4) and the content description record
// when the client's copy differs (command 9).
//
// Wire (big-endian): handshake u32 version (3) -> u8 accepted, u32 the
// client's address as seen; request u32 length L, L bytes starting with the
// command code; replies as each command below.
//
// Records are built once at start from netd.cfg with the record builders,
// and checked by building the client's record class over them, so the
// server never hands out what a client would refuse.
#include <array>
#include <cstring>
#include <map>
#include <memory>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include "NetdRoles.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "discovery/CClientConfigRecord.h"
#include "discovery/CContentDescriptionRecord.h"
#include "discovery/CRecordBuilder.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/GeneralDirectoryServer.h"
#include "net/CWSABUFWrapper.h"
#include "platform/FileSystem.h"

namespace netd {
namespace {

// Used when netd.cfg gives no ConfigServerPort (see the registrar at the end).
constexpr uint16_t cu16DefaultConfigPort = 27031;
// The updater's own package, which may also be given at the root of netd.cfg.
constexpr const char* cszPackageNameForRoot = "KorvoAPIUpdater";
// Longest request: command 9 with its 20-byte digest.
constexpr uint32_t cuMaxRequestLength = 21;

using TDigest = std::array<uint8_t, 20>;

// SHA-1 over the whole record; its 20 bytes are what command 9 compares with the client's digest.
TDigest Sha1(const std::vector<uint8_t>& bytes) {
    TDigest digest{};
    CryptoPP::SHA1().CalculateDigest(digest.data(), bytes.data(), bytes.size());
    return digest;
}

// Hex text of the bytes, two digits per byte, used for the client configuration line that
// CRootKeySetting adds.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    CryptoPP::ArraySource(bytes.data(), bytes.size(), true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(text)));
    return text;
}

// Parses one base-10 setting of netd.cfg and throws, naming the setting, when the text is not such
// a number. The exceptions stoul throws for unparsable or out-of-range text are caught and routed
// to the same error by setting used to 0.
uint32_t ParseU32(const std::string& what, const std::string& text) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 10);
    } catch (...) {
        used = 0;
    }
    // Rejected: empty text, trailing characters ("12a" stops after 2 of 3), a leading minus that
    // stoul would wrap to a huge value, and values above 32 bits where unsigned long is wider.
    if (text.empty() || used != text.size() || text[0] == '-' || value > 0xFFFFFFFFul)
        throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + what + " is not an unsigned number: " + text);
    return static_cast<uint32_t>(value);
}

// What every config server instance of one netd serves, built once.
struct CConfigContent {
    // Serialized once by BuildContent and sent unchanged by command 1.
    std::vector<uint8_t> clientConfigRecord;
    std::vector<uint8_t> contentDescriptionRecord;  // empty: no applications
    // Only compared with a client's digest when contentDescriptionRecord is non-empty.
    TDigest contentDescriptionDigest{};
    std::vector<uint8_t> instanceKey;  // empty: no keys in the root
    std::vector<uint8_t> instanceKeySignature;
    // Empty when the root has no public key file; CRootKeySetting then adds no configuration line.
    std::vector<uint8_t> rootPublicKey;
};

// "CustomPackageVersions KorvoAPIUpdater=7 ..." -> {name: version}
std::map<std::string, uint32_t> CustomPackageVersions(const CNetdContext& context) {
    // Later entries overwrite earlier ones of the same name.
    std::map<std::string, uint32_t> versions;
    if (const common::CNamedArgs* pArgs = context.Config().Find("CustomPackageVersions"))
        for (const auto& [name, value] : pArgs->Entries()) {
            // A leading '!' is stripped, so "!Name" and "Name" fill the same entry.
            std::string bare = !name.empty() && name[0] == '!' ? name.substr(1) : name;
            versions[bare] = ParseU32(bare, value);
        }
    // A plain root-level line "KorvoAPIUpdater=7" is accepted too.
    std::string rootValue = context.GetString(cszPackageNameForRoot);
    // Assigned after the namespace entries, so a root-level value wins over a
    // CustomPackageVersions entry for the same package.
    if (!rootValue.empty()) versions[cszPackageNameForRoot] = ParseU32(cszPackageNameForRoot, rootValue);
    return versions;
}

// One application per namespace "App.<id>": Name, InstallDirName,
// CurrentVersion, BetaVersion, BetaPassword, Depots (comma-separated ids;
// default: the application id), DepotEncryptionKey, PublicKey (hex DER).
std::vector<Varn::TAppDescription> Applications(const CNetdContext& context) {
    // Each namespace whose name starts with "App." yields one description; all other namespaces
    // are skipped.
    std::vector<Varn::TAppDescription> apps;
    for (const auto& entry : context.Config().Spaces()) {
        const std::string& space = entry.first;
        const common::CNamedArgs& args = entry.second;
        // rfind from position 0 can only match at the start, which makes this a prefix test.
        if (space.rfind("App.", 0) != 0) continue;
        Varn::TAppDescription app;
        // The id is the rest of the namespace name; "App." alone or "App.x" throws through
        // ParseU32.
        app.uAppId = ParseU32(space, space.substr(4));
        // A key given with an empty value counts as absent and takes the default.
        auto get = [&args](const char* name, const std::string& defaultValue) {
            const std::string* p = args.Find(name);
            return p && !p->empty() ? *p : defaultValue;
        };
        app.name = get("Name", "App" + std::to_string(app.uAppId));
        app.installDirName = get("InstallDirName", app.name);
        app.uCurrentVersionId = ParseU32(space + ".CurrentVersion", get("CurrentVersion", "0"));
        std::string beta = get("BetaVersion", "");
        // Without BetaVersion the description keeps its own default beta version id.
        if (!beta.empty()) app.uBetaVersionId = ParseU32(space + ".BetaVersion", beta);
        // Passing the member itself as the default leaves its value untouched when BetaPassword is
        // absent.
        app.betaVersionPassword = get("BetaPassword", app.betaVersionPassword);
        app.depotEncryptionKey = get("DepotEncryptionKey", "");
        app.publicKeyText = get("PublicKey", "");
        // Without Depots the application has one depot with its own id.
        std::string depots = get("Depots", std::to_string(app.uAppId));
        size_t start = 0;
        // Splits on commas and skips empty pieces, so "10,,11," yields 10 and 11; the loop ends
        // with the piece for which find returns npos.
        while (start <= depots.size()) {
            size_t comma = depots.find(',', start);
            std::string one = depots.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!one.empty()) app.filesystems.push_back(Varn::TDepotMount{ParseU32(space + ".Depots", one), "", false});
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        apps.push_back(std::move(app));
    }
    return apps;
}

std::shared_ptr<const CConfigContent> BuildContent(const CNetdContext& context) {
    auto pContent = std::make_shared<CConfigContent>();
    pContent->clientConfigRecord = Varn::MakeClientConfigRecordBuilder(CustomPackageVersions(context)).Serialize();
    // Parsing the fresh record with the client's own class makes startup fail on a record a client
    // would refuse.
    Varn::CClientConfigRecord check(pContent->clientConfigRecord);  // throws when a client would refuse it

    std::vector<Varn::TAppDescription> apps = Applications(context);
    if (!apps.empty()) {
        pContent->contentDescriptionRecord = Varn::MakeContentDescriptionRecordBuilder(apps).Serialize();
        // The same check for the applications, in the stripped-down form the client reads.
        Varn::CContentDescriptionRecord checkApps(pContent->contentDescriptionRecord,
                                                  Varn::CContentDescriptionRecord::eStrippedDownRecord);
        pContent->contentDescriptionDigest = Sha1(pContent->contentDescriptionRecord);
    }

    // Keys are optional; without the public key file, command 4 ends the connection with an error.
    // The signature file is read only when the key file exists.
    if (platform::FileExists(context.RootPath(cszInstancePublicKeyFile))) {
        pContent->instanceKey = ReadWholeFile(context.RootPath(cszInstancePublicKeyFile));
        pContent->instanceKeySignature = ReadWholeFile(context.RootPath(cszInstancePublicKeySignatureFile));
        // Both lengths go out as u16 in ServeInstanceKey, so anything longer is refused here at
        // start.
        if (pContent->instanceKey.size() > 0xFFFF || pContent->instanceKeySignature.size() > 0xFFFF)
            throw common::CRuntimeError("instance key or signature too long", common::cStaticText);
        // The fault flips the lowest bit of the middle byte, byte 128 of a 256-byte signature for
        // example, so the length stays right but the signature no longer verifies.
        if (context.HasFault("config-bad-instance-signature") && !pContent->instanceKeySignature.empty())
            pContent->instanceKeySignature[pContent->instanceKeySignature.size() / 2] ^= 0x01;
    }
    if (platform::FileExists(context.RootPath(cszRootPublicKeyFile)))
        pContent->rootPublicKey = ReadWholeFile(context.RootPath(cszRootPublicKeyFile));
    return pContent;
}

class CConfigRole : public IRole {
public:
    CConfigRole(CNetdContext& context, std::shared_ptr<const CConfigContent> pContent, std::string name,
                uint16_t u16Port, bool bRefuseVersion)
        : m_Context(context), m_pContent(std::move(pContent)), m_Name(std::move(name)), m_u16Port(u16Port),
          m_bRefuseVersion(bRefuseVersion) {}

    std::string Name() const override { return m_Name; }
    uint16_t Port() const override { return m_u16Port; }
    common::CTcpServerLimits Limits() const override {
        common::CTcpServerLimits limits;
        limits.uMaxMessageSize = 64u << 20;  // replies carry whole records
        limits.uIdleTimeoutMs = 10000;
        return limits;
    }

    void Started(const common::CIPAddrPort& endpoint) override {
        m_Context.Announce(Varn::eServerKindConfig, endpoint);
    }

    // One handshake and then exactly one request per connection; Serve returns after the reply.
    void Serve(common::CTcpServerConnection& connection) override {
        common::CWSABUFWrapper& wrapper = connection.Wrapper();
        connection.ReceiveExactly(4);
        uint32_t uVersion = wrapper.ExtractNextU32();
        wrapper.FinishedExtracting();
        // A refused or unexpected version gets a single 0 byte, and the session ends there.
        if (m_bRefuseVersion || uVersion != Varn::cuConfigServerProtocolVersion) {
            wrapper.AppendU8(0);
            m_Context.Log().Write(m_Name, connection.Peer(), "handshake refused version " + std::to_string(uVersion));
            connection.Send();
            return;
        }
        // Accepted, then the client's address as seen here, octets in
        // dotted order.
        uint8_t address[4];
        // The stored address bytes are copied as they lie in memory and read big-endian, so the
        // u32 sent carries them in that same order.
        std::memcpy(address, &connection.Peer().m_u32IPAddr, 4);
        wrapper.AppendU8(1);
        wrapper.AppendU32(common::LoadBE32(address));
        connection.Send();

        connection.ReceiveExactly(4);
        uint32_t uLength = wrapper.ExtractNextU32();
        wrapper.FinishedExtracting();
        // Checked before receiving the body: zero leaves no command byte, and more than
        // cuMaxRequestLength is longer than any command.
        if (uLength == 0 || uLength > cuMaxRequestLength)
            throw common::CRuntimeError("bad request length " + std::to_string(uLength));
        connection.ReceiveExactly(uLength);
        // The first byte of the body selects the command.
        uint8_t uCommand = wrapper.ExtractNextU8();
        switch (uCommand) {
        case Varn::eConfigServerGetClientConfigRecord:
            wrapper.FinishedExtracting();
            ServeClientConfigRecord(connection);
            break;
        case Varn::eConfigServerGetInstancePublicKey:
            wrapper.FinishedExtracting();
            ServeInstanceKey(connection);
            break;
        case Varn::eConfigServerGetContentDescriptionRecordIfChanged: {
            TDigest digest{};
            // Command 9 carries the client's 20-byte digest right after the command byte.
            wrapper.ExtractNext(digest.data(), static_cast<uint32_t>(digest.size()));
            wrapper.FinishedExtracting();
            ServeContentDescription(connection, digest);
            break;
        }
        default:
            // Any other command ends the connection through the exception.
            throw common::CRuntimeError("unknown command " + std::to_string(uCommand));
        }
    }

private:
    void ServeClientConfigRecord(common::CTcpServerConnection& connection) {
        const std::vector<uint8_t>& record = m_pContent->clientConfigRecord;
        common::CWSABUFWrapper& wrapper = connection.Wrapper();
        // Reply: u32 record length, then the record.
        wrapper.AppendU32(static_cast<uint32_t>(record.size()));
        wrapper.Append(record.data(), static_cast<uint32_t>(record.size()));
        m_Context.Log().Write(m_Name, connection.Peer(), "command=1 bytes=" + std::to_string(record.size()));
        connection.Send();
    }

    void ServeInstanceKey(common::CTcpServerConnection& connection) {
        // Without keys in the root there is nothing to send, so the request ends the connection
        // with this error.
        if (m_pContent->instanceKey.empty())
            throw common::CRuntimeError("command=4 but the network root has no keys (run korvo-netd keygen)",
                                        common::cStaticText);
        common::CWSABUFWrapper& wrapper = connection.Wrapper();
        const std::vector<uint8_t>& key = m_pContent->instanceKey;
        const std::vector<uint8_t>& signature = m_pContent->instanceKeySignature;
        // Reply: u16 key length, key, u16 signature length, signature; BuildContent keeps both
        // within 0xFFFF, so the casts lose nothing.
        wrapper.AppendU16(static_cast<uint16_t>(key.size()));
        wrapper.Append(key.data(), static_cast<uint32_t>(key.size()));
        wrapper.AppendU16(static_cast<uint16_t>(signature.size()));
        wrapper.Append(signature.data(), static_cast<uint32_t>(signature.size()));
        m_Context.Log().Write(m_Name, connection.Peer(), "command=4 key=" + std::to_string(key.size()) +
                                                              " signature=" + std::to_string(signature.size()));
        connection.Send();
    }

    void ServeContentDescription(common::CTcpServerConnection& connection, const TDigest& clientDigest) {
        const std::vector<uint8_t>& record = m_pContent->contentDescriptionRecord;
        // A client whose digest matches gets length 0 and no record; with no applications every
        // client gets 0.
        bool bSend = !record.empty() && clientDigest != m_pContent->contentDescriptionDigest;
        common::CWSABUFWrapper& wrapper = connection.Wrapper();
        wrapper.AppendU8(0);  // not offline
        // These header fields are always zero here; only the final length depends on the request.
        wrapper.AppendU8(0);
        wrapper.AppendU8(0);
        wrapper.AppendU32(0);
        wrapper.AppendU32(0);
        // Record length when sending, else 0 with nothing after it.
        wrapper.AppendU32(bSend ? static_cast<uint32_t>(record.size()) : 0);
        if (bSend) wrapper.Append(record.data(), static_cast<uint32_t>(record.size()));
        m_Context.Log().Write(m_Name, connection.Peer(),
                              "command=9 bytes=" + std::to_string(bSend ? record.size() : 0));
        connection.Send();
    }

    CNetdContext& m_Context;
    std::shared_ptr<const CConfigContent> m_pContent;
    std::string m_Name;
    uint16_t m_u16Port;
    bool m_bRefuseVersion;
};

// Adds the root public key to the client configuration.
class CRootKeySetting : public IRole {
public:
    CRootKeySetting(CNetdContext& context, std::shared_ptr<const CConfigContent> pContent)
        : m_Context(context), m_pContent(std::move(pContent)) {}
    std::string Name() const override { return "root-key"; }
    uint16_t Port() const override { return 0; }
    // Never listens, hence port 0; the role exists only to publish the root key from Started.
    bool Listens() const override { return false; }
    // Adds the hex-encoded root public key to the client configuration lines; with no root key it
    // adds nothing.
    void Started(const common::CIPAddrPort&) override {
        if (!m_pContent->rootPublicKey.empty())
            m_Context.AddClientConfigLines(Varn::FormatRootPublicKeyConfig(Hex(m_pContent->rootPublicKey)));
    }
    void Serve(common::CTcpServerConnection&) override {}

private:
    CNetdContext& m_Context;
    std::shared_ptr<const CConfigContent> m_pContent;
};

// Runs once during static initialization to register the two fault names with their descriptions;
// the int only holds the call.
const int s_Faults = [] {
    CNetdContext::DescribeFault("config-refuse-version",
                                "announce first a config server that answers the version handshake with 0");
    CNetdContext::DescribeFault("config-bad-instance-signature",
                                "hand out the instance key with a signature that does not verify");
    return 0;
}();

// The content is built once and the same shared copy goes to every role, so all config instances
// serve identical records.
CRoleRegistrar s_Config("config", 20, [](CNetdContext& context) {
    std::shared_ptr<const CConfigContent> pContent = BuildContent(context);
    RoleList roles;
    roles.push_back(std::make_unique<CRootKeySetting>(context, pContent));
    if (context.HasFault("config-refuse-version"))
        roles.push_back(std::make_unique<CConfigRole>(context, pContent, "config-refusing-version", 0, true));
    roles.push_back(std::make_unique<CConfigRole>(context, pContent, "config",
                                                  context.GetPort("ConfigServerPort", cu16DefaultConfigPort), false));
    return roles;
});

}  // namespace
}  // namespace netd
