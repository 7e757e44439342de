/*
 * Exercises the config-server commands against scripted TCP servers: fetching the client config
 * record, fetching and verifying the instance public key, and fetching the content description
 * record. Each test builds the raw reply bytes with the helpers below and starts a
 * CScriptedConfigServer. It then points a command at that server, either directly or through the
 * directory and the address cache. Afterwards it checks the result, the request bytes the server
 * recorded, connection counts and the values the commands write to the registry. RSA keys come
 * once from CKeys::Get, and failures are compared as exception text captured by ErrorOf.
 */
#include "discovery/ConfigServerCommands.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>

#include "DiscoveryFixture.h"
#include "core/ByteIO.h"
#include "core/CCommandStatusControl.h"
#include "records/CClientConfigRecord.h"
#include "records/CRecordBuilder.h"
#include "discovery/ClientContentDescription.h"
#include "core/CMallocedBlock.h"
#include "net/SocketOps.h"
#include "unit/net/NoProgressTimeoutSupport.h"
#include "unit/net/UnreachableServer.h"

using discoverytest::CDiscoveryTest;
using discoverytest::CScriptedDirectory;
using discoverytest::CScriptedServer;
using discoverytest::DirectoryReply;
using ::testing::HasSubstr;

namespace {

// DER-encodes a public key into a byte vector through a StringSink; used both for the configured
// root key and for the instance key a server returns.
std::vector<uint8_t> Der(const CryptoPP::RSA::PublicKey& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    key.DEREncode(sink);
    return std::vector<uint8_t>(der.begin(), der.end());
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // With pumpAll set to true, the whole input is encoded at once; the ArraySource owns and
    // deletes the encoder and sink chained into it.
    CryptoPP::ArraySource(bytes.data(), bytes.size(), true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(text)));
    return text;
}

// Root and instance keys made once for the whole test program.
struct CKeys {
    CryptoPP::RSA::PrivateKey root;
    CryptoPP::RSA::PrivateKey otherRoot;
    std::vector<uint8_t> instanceDer;
    std::vector<uint8_t> signature;  // over instanceDer with root

    // The function-local static is built once, so generating three 2048-bit keys is paid a single
    // time for all tests.
    static const CKeys& Get() {
        static CKeys s_Keys = [] {
            CKeys k;
            CryptoPP::AutoSeededRandomPool rng;
            k.root.GenerateRandomWithKeySize(rng, 2048);
            k.otherRoot.GenerateRandomWithKeySize(rng, 2048);
            CryptoPP::RSA::PrivateKey instance;
            instance.GenerateRandomWithKeySize(rng, 2048);
            k.instanceDer = Der(CryptoPP::RSA::PublicKey(instance));
            // The valid signature is PKCS#1 v1.5 with SHA-1 over the DER bytes of the instance
            // public key, made with root; tests tamper with copies of it.
            CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(k.root);
            k.signature.resize(signer.MaxSignatureLength());
            // The buffer is first sized to the largest possible signature, then shrunk to the
            // length SignMessage actually wrote.
            k.signature.resize(signer.SignMessage(rng, k.instanceDer.data(), k.instanceDer.size(), k.signature.data()));
            return k;
        }();
        return s_Keys;
    }
};

// A config server that answers the handshake with uAccept and every request
// with the reply bytes; counts connections and remembers the last request.
class CScriptedConfigServer {
public:
    // uAccept 1 accepts the handshake; 0 makes Serve send only a refusal byte and close.
    CScriptedConfigServer(std::vector<uint8_t> reply, uint8_t uAccept = 1)
        : m_Reply(std::move(reply)), m_uAccept(uAccept), m_Server([this](common::CTcpServerConnection& c) { Serve(c); }) {}
    common::CIPAddrPort Endpoint() const { return m_Server.Endpoint(); }
    int Connections() const { return m_iConnections.load(); }
    std::vector<uint8_t> LastRequest() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_LastRequest;
    }

private:
    // Reads a 4-byte version and answers m_uAccept only when it is 3, otherwise 0. When m_uAccept
    // is 0, the reply stops at that byte. Otherwise it sends a 4-byte value and reads one
    // length-prefixed request. It stores the request body and sends m_Reply verbatim, whatever was
    // asked.
    void Serve(common::CTcpServerConnection& c) {
        ++m_iConnections;
        c.ReceiveExactly(4);
        uint32_t uVersion = c.Wrapper().ExtractNextU32();
        c.Wrapper().FinishedExtracting();
        c.Wrapper().AppendU8(uVersion == 3 ? m_uAccept : 0);
        if (m_uAccept == 0) {
            c.Send();
            return;
        }
        // The client stores this value as ClientExternalIPAddress, as the first test checks.
        c.Wrapper().AppendU32(0x7F000001);
        c.Send();
        c.ReceiveExactly(4);
        uint32_t uLength = c.Wrapper().ExtractNextU32();
        c.Wrapper().FinishedExtracting();
        // Only the body after the 4-byte length is kept, so a LastRequest of {1} means a one-byte
        // request body.
        c.ReceiveExactly(uLength);
        std::vector<uint8_t> request(uLength);
        c.Wrapper().ExtractNext(request.data(), uLength);
        c.Wrapper().FinishedExtracting();
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_LastRequest = request;
        }
        // The reply carries no framing of its own, so tests can send oversized, zero or truncated
        // length fields.
        c.Wrapper().Append(m_Reply.data(), static_cast<uint32_t>(m_Reply.size()));
        c.Send();
    }

    std::vector<uint8_t> m_Reply;
    uint8_t m_uAccept;
    // The count is atomic and m_LastRequest sits under m_Lock, so the test can read them while
    // connections are being served.
    std::atomic<int> m_iConnections{0};
    std::mutex m_Lock;
    std::vector<uint8_t> m_LastRequest;
    // Declared last, so it is constructed after, and destroyed before, every member Serve touches.
    CScriptedServer m_Server;
};

// Frames a serialized config record holding one custom package version as a big-endian u32 size
// followed by the record.
std::vector<uint8_t> ClientConfigReply(uint32_t uVersion) {
    std::vector<uint8_t> record = Varn::MakeClientConfigRecordBuilder({{"KorvoAPIUpdater", uVersion}}).Serialize();
    common::CByteWriter w;
    w.BE32(static_cast<uint32_t>(record.size()));
    w.Append(record.data(), record.size());
    return w.Bytes();
}

// Layout: u16 key length, key bytes, u16 signature length, signature bytes, all big-endian.
std::vector<uint8_t> InstanceKeyReply(const std::vector<uint8_t>& key, const std::vector<uint8_t>& signature) {
    common::CByteWriter w;
    w.BE16(static_cast<uint16_t>(key.size()));
    w.Append(key.data(), key.size());
    w.BE16(static_cast<uint16_t>(signature.size()));
    w.Append(signature.data(), signature.size());
    return w.Bytes();
}

// Returns what() of a thrown std::exception, or an empty string when nothing is thrown; other
// exception types propagate.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// An endpoint with no address and port 0; passing it makes the command pick a server from the
// cache or the directory.
const common::CIPAddrPort cNone(common::cu32NoIPAddr, 0);

class ConfigServerCommandsTest : public CDiscoveryTest {
protected:
    void UseRootKey(const CryptoPP::RSA::PrivateKey& root, const std::string& extra = "") {
        WriteConfig(Varn::FormatRootPublicKeyConfig(Hex(Der(CryptoPP::RSA::PublicKey(root)))) + extra);
    }
};

// With nothing cached, the command asks the directory, which sends a single byte 3, and then sends
// command 1 to the returned config server.
TEST_F(ConfigServerCommandsTest, FreshClientAsksTheDirectoryThenFetchesTheRecord) {
    CScriptedConfigServer config(ClientConfigReply(7));
    CScriptedDirectory directory(DirectoryReply({config.Endpoint()}));
    UseDirectoryServers({directory.Endpoint()});
    std::unique_ptr<Varn::CClientConfigRecord> record = Varn::GetClientConfigRecord(cNone, nullptr);
    EXPECT_EQ(record->GetCustomPackageVersion("KorvoAPIUpdater"), 7u);
    EXPECT_EQ(directory.LastRequest(), std::vector<uint8_t>{3});
    EXPECT_EQ(config.LastRequest(), std::vector<uint8_t>{1});
    // The handshake recorded what the server saw and what the socket says.
    EXPECT_EQ(m_pRegistry->ReadNumberValue("", "ClientExternalIPAddress"), 0x7F000001u);
    // The local address is whatever the socket reports for its side of the loopback connection.
    EXPECT_EQ(m_pRegistry->ReadNumberValue("", "ClientLocalIPAddress"),
              common::CIPAddrPort::FromOctets(127, 0, 0, 1, 0).m_u32IPAddr);
}

// One command skips both the server that refuses the version and the endpoint that refuses the
// connect, and it never calls the directory.
TEST_F(ConfigServerCommandsTest, RefusedConnectionAndRefusedVersionAreSkippedInOneCommand) {
    CScriptedConfigServer refusing(ClientConfigReply(7), 0);
    CScriptedConfigServer good(ClientConfigReply(7));
    CScriptedDirectory directory(DirectoryReply({}));
    UseDirectoryServers({directory.Endpoint()});
    {
        Varn::CServerAddressCacheLock lock(Varn::GetConfigServerIPAddressCache(), nullptr);
        Varn::GetConfigServerIPAddressCache().SetList(
            {good.Endpoint(), refusing.Endpoint(), discoverytest::RefusingEndpoint()});
    }
    EXPECT_EQ(Varn::GetClientConfigRecord(cNone, nullptr)->GetCustomPackageVersion("KorvoAPIUpdater"), 7u);
    EXPECT_EQ(refusing.Connections(), 1);
    EXPECT_EQ(directory.Requests(), 0);
    // Only the good server is left, in memory and on disk.
    std::vector<uint8_t> persisted = m_pRegistry->ReadBinaryValue("KorvoServerAddressCache", "ConfigServerIPAddrPort");
    std::vector<common::CIPAddrPort> list;
    common::DeserializeIPAddrPorts(persisted.data(), persisted.size(), list);
    EXPECT_EQ(list, std::vector<common::CIPAddrPort>{good.Endpoint()});
}

// A silent server (its SYNs dropped) is passed over after the connect
// timeout like a refusing one, by the plain connect and by the command's own
// polled connect loop; the no-progress timeout stays at its 60 s default.
TEST_F(ConfigServerCommandsTest, SilentServerIsPassedOverAfterTheConnectTimeout) {
    // The shortened connect timeout lets the silent server be abandoned within
    // cConnectTimeoutBound.
    korvotest::CScopedConnectTimeout timeout(korvotest::cShortConnectTimeout);
    korvotest::CUnreachableServer silent;
    CScriptedConfigServer good(ClientConfigReply(7));
    CScriptedDirectory directory(DirectoryReply({}));
    UseDirectoryServers({directory.Endpoint()});
    common::CCommandStatusControl control;
    // The first pass uses a null control and the plain connect; the second uses a status control
    // and the polled connect loop.
    for (common::CCommandStatusControl* pControl : {static_cast<common::CCommandStatusControl*>(nullptr), &control}) {
        SCOPED_TRACE(pControl ? "polled" : "plain");
        {
            Varn::CServerAddressCacheLock lock(Varn::GetConfigServerIPAddressCache(), nullptr);
            // The list is reset each pass because the first pass drops the silent server from the
            // cache.
            Varn::GetConfigServerIPAddressCache().SetList({good.Endpoint(), silent.Endpoint()});
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Varn::GetClientConfigRecord(cNone, pControl)->GetCustomPackageVersion("KorvoAPIUpdater"), 7u);
        // Staying under the bound shows the connect timeout ended the attempt, not the 60 s
        // no-progress timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, korvotest::cConnectTimeoutBound);
        EXPECT_EQ(directory.Requests(), 0);

        const std::string text =
            korvotest::ExpectConnectTimesOut([&] { Varn::GetClientConfigRecord(silent.Endpoint(), pControl); });
        // rfind with position 0 matches only at the start, so this is a prefix check on the
        // message.
        EXPECT_EQ(text.rfind("Failed to connect to " + silent.Endpoint().ToString() + ", ", 0), 0u) << text;
    }
}

TEST_F(ConfigServerCommandsTest, OnlyRefusingServersEndInTheVersionError) {
    CScriptedConfigServer refusing(ClientConfigReply(7), 0);
    CScriptedDirectory directory(DirectoryReply({refusing.Endpoint()}));
    UseDirectoryServers({directory.Endpoint()});
    EXPECT_EQ(ErrorOf([] { Varn::GetClientConfigRecord(cNone, nullptr); }), "ConfigServer unacceptable protocol version");
    // Even when every server refuses, the command refreshes from the directory once and then
    // throws.
    EXPECT_EQ(directory.Requests(), 1);  // one refresh per command, no loop
    EXPECT_EQ(ErrorOf([&] { Varn::GetClientConfigRecord(refusing.Endpoint(), nullptr); }),
              "ConfigServer unacceptable protocol version");
}

TEST_F(ConfigServerCommandsTest, HostileClientConfigRepliesAreRefused) {
    std::vector<uint8_t> noPackages = Varn::MakeClientConfigRecordBuilder({}).Serialize();
    common::CByteWriter withoutField14;
    withoutField14.BE32(static_cast<uint32_t>(noPackages.size()));
    withoutField14.Append(noPackages.data(), noPackages.size());
    struct {
        const char* name;
        std::vector<uint8_t> reply;
        const char* expected;
    } cases[] = {
        {"size beyond the limit", {0x7F, 0xFF, 0xFF, 0xFF}, "ProtocolError - Bad ClientConfigRecord size"},
        {"size zero", {0, 0, 0, 0}, "ProtocolError - Bad ClientConfigRecord size"},
        {"truncated record", {0, 0, 0, 50, 1, 2, 3}, "Connection Closed by Peer"},
        {"not a record", {0, 0, 0, 4, 1, 2, 3, 4}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedConfigServer config(c.reply);
        std::string error = ErrorOf([&] { Varn::GetClientConfigRecord(config.Endpoint(), nullptr); });
        // An empty expected text matches any substring, so this check alone makes the last case
        // require an exception.
        EXPECT_FALSE(error.empty());
        EXPECT_THAT(error, HasSubstr(c.expected));
    }
    CScriptedConfigServer config(withoutField14.Bytes());
    // A record with no packages parses, but looking up a package in it throws.
    EXPECT_EQ(ErrorOf([&] { Varn::GetClientConfigRecord(config.Endpoint(), nullptr)->GetCustomPackageVersion("KorvoAPIUpdater"); }),
              "Custom client config field not found");
}

TEST_F(ConfigServerCommandsTest, InstanceKeyIsVerifiedStoredAndThenServedFromTheRegistry) {
    const CKeys& keys = CKeys::Get();
    UseRootKey(keys.root);
    CScriptedConfigServer config(InstanceKeyReply(keys.instanceDer, keys.signature));
    EXPECT_NE(Varn::GetInstancePublicKey(config.Endpoint()), nullptr);
    // The instance key is requested with the single-byte command 4.
    EXPECT_EQ(config.LastRequest(), std::vector<uint8_t>{4});
    EXPECT_EQ(m_pRegistry->ReadBinaryValue("", "KorvoInstancePublicKey"), keys.instanceDer);
    EXPECT_NE(Varn::GetInstancePublicKey(config.Endpoint()), nullptr);
    // The second call finds the verified key in the registry and opens no new connection.
    EXPECT_EQ(config.Connections(), 1);  // the stored key needs no server

    // A damaged stored key is dropped and fetched again.
    uint8_t garbage[5] = {1, 2, 3, 4, 5};
    // Five junk bytes fail to parse as a key, so the next call fetches it again (connection 2) and
    // rewrites the stored value.
    m_pRegistry->SetBinaryValue("", "KorvoInstancePublicKey", garbage, sizeof garbage);
    EXPECT_NE(Varn::GetInstancePublicKey(config.Endpoint()), nullptr);
    EXPECT_EQ(config.Connections(), 2);
    EXPECT_EQ(m_pRegistry->ReadBinaryValue("", "KorvoInstancePublicKey"), keys.instanceDer);
}

TEST_F(ConfigServerCommandsTest, InstanceKeyThatDoesNotVerifyIsRefusedAndNotStored) {
    const CKeys& keys = CKeys::Get();
    std::vector<uint8_t> flipped = keys.signature;
    // Flipping one bit keeps the length but must fail verification.
    flipped[10] ^= 1;
    // One byte short is rejected by the size check before any verification.
    std::vector<uint8_t> shortSignature(keys.signature.begin(), keys.signature.end() - 1);
    struct {
        const char* name;
        const CryptoPP::RSA::PrivateKey* pRoot;
        std::vector<uint8_t> reply;
        const char* expected;
    } cases[] = {
        {"other root key", &keys.otherRoot, InstanceKeyReply(keys.instanceDer, keys.signature),
         "KorvoInstanceRSAPublicKey failed signature verifcation"},
        {"changed signature", &keys.root, InstanceKeyReply(keys.instanceDer, flipped),
         "KorvoInstanceRSAPublicKey failed signature verifcation"},
        {"short signature", &keys.root, InstanceKeyReply(keys.instanceDer, shortSignature), "Bad uSizeOfSignature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseRootKey(*c.pRoot);
        CScriptedConfigServer config(c.reply);
        EXPECT_EQ(ErrorOf([&] { Varn::GetInstancePublicKey(config.Endpoint()); }), c.expected);
        // No failure case leaves a key in the registry.
        EXPECT_FALSE(m_pRegistry->ValueExists("", "KorvoInstancePublicKey"));
    }
}

TEST_F(ConfigServerCommandsTest, RootKeyMustBeConfiguredAndSound) {
    CScriptedConfigServer config(InstanceKeyReply(CKeys::Get().instanceDer, CKeys::Get().signature));
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey weak;
    // A 1024-bit key is valid DER but below the 2048-bit minimum.
    weak.GenerateRandomWithKeySize(rng, 1024);
    struct {
        const char* name;
        std::string config;
        const char* expected;
    } cases[] = {
        {"none", "", "No root public key configured: set KorvoRootPublicKey in Korvo.cfg"},
        {"not hex", "KorvoRootPublicKey=XYZ1\n", "KorvoRootPublicKey is not hexadecimal text"},
        {"not a key", "KorvoRootPublicKey=30820120\n", "KorvoRootPublicKey is not a DER-encoded RSA public key"},
        {"1024 bits", Varn::FormatRootPublicKeyConfig(Hex(Der(CryptoPP::RSA::PublicKey(weak)))),
         "KorvoRootPublicKey is not an RSA public key of at least 2048 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(c.config);
        EXPECT_EQ(ErrorOf([&] { Varn::GetInstancePublicKey(config.Endpoint()); }), c.expected);
    }
    // Every root-key failure happens before a connection is made.
    EXPECT_EQ(config.Connections(), 0);
}

TEST_F(ConfigServerCommandsTest, ContentDescriptionFetchSendsTheDigestAndKeepsTheBufferWhenUnchanged) {
    common::CByteWriter unchanged;
    unchanged.U8(1);
    unchanged.U8(0);
    unchanged.U8(1);
    // The unchanged reply is three flag bytes (1, 0, 1), two u32 values (5, 6) and a record length
    // of 0, which means no new record.
    unchanged.BE32(5);
    unchanged.BE32(6);
    unchanged.BE32(0);
    CScriptedConfigServer config(unchanged.Bytes());
    uint8_t digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = uint8_t(i);
    common::CMallocedBlock buffer(3);
    // f2 starts true to show the call overwrites it with the reply's 0.
    bool f1 = false, f2 = true, f3 = false;
    uint32_t v1 = 0, v2 = 0;
    EXPECT_FALSE(Varn::GetContentDescriptionRecordIfChanged(config.Endpoint(), digest, buffer, f1, f2, f3, v1, v2, nullptr));
    EXPECT_TRUE(f1);
    EXPECT_FALSE(f2);
    EXPECT_TRUE(f3);
    EXPECT_EQ(v1, 5u);
    EXPECT_EQ(v2, 6u);
    EXPECT_EQ(buffer.Size(), 3u);
    // Command 9 is followed by the 20 digest bytes.
    std::vector<uint8_t> expectedRequest{9};
    expectedRequest.insert(expectedRequest.end(), digest, digest + 20);
    EXPECT_EQ(config.LastRequest(), expectedRequest);

    // A new record arrives in full; a cut one leaves the buffer alone.
    common::CByteWriter changed;
    // Reuses the 11 bytes of flags and values, then sends length 4 and a 4-byte record.
    changed.Append(unchanged.Bytes().data(), 11);
    changed.BE32(4);
    changed.Append("abcd", 4);
    CScriptedConfigServer newer(changed.Bytes());
    EXPECT_TRUE(Varn::GetContentDescriptionRecordIfChanged(newer.Endpoint(), digest, buffer, f1, f2, f3, v1, v2, nullptr));
    ASSERT_EQ(buffer.Size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Get()), 4), "abcd");

    std::vector<uint8_t> cut = changed.Bytes();
    // Dropping the last byte leaves 3 of the 4 declared bytes; the buffer still holds "abcd"
    // afterwards.
    cut.resize(cut.size() - 1);
    CScriptedConfigServer broken(cut);
    EXPECT_THAT(ErrorOf([&] {
                    Varn::GetContentDescriptionRecordIfChanged(broken.Endpoint(), digest, buffer, f1, f2, f3, v1, v2,
                                                               nullptr);
                }),
                HasSubstr("Connection Closed by Peer"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Get()), 4), "abcd");
}

TEST_F(ConfigServerCommandsTest, ContentDescriptionManagerFetchesThroughCommandNine) {
    Varn::TAppDescription app;
    app.uAppId = 200;
    app.name = "Demo";
    app.installDirName = "demo";
    app.uCurrentVersionId = 3;
    app.filesystems.push_back({200, "", false});
    std::vector<uint8_t> record = Varn::MakeContentDescriptionRecordBuilder({app}).Serialize();
    common::CByteWriter reply;
    // Eleven zero bytes fill the flags-and-values header before the record length.
    for (int i = 0; i < 11; ++i) reply.U8(0);
    reply.BE32(static_cast<uint32_t>(record.size()));
    reply.Append(record.data(), record.size());
    CScriptedConfigServer config(reply.Bytes());
    Varn::CContentDescriptionManager manager(Varn::MakeConfigServerContentDescriptionFetch(config.Endpoint()), nullptr);
    EXPECT_TRUE(manager.Refresh());
    EXPECT_EQ(manager.GetRecordBytes(), record);
    std::vector<uint8_t> request = config.LastRequest();
    ASSERT_EQ(request.size(), 21u);
    EXPECT_EQ(request[0], 9);
    // With no record yet, the manager sends command 9 with a digest of 20 zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(request.begin() + 1, request.end()), std::vector<uint8_t>(20, 0));
}

}  // namespace
