#include "discovery/ConfigServerCommands.h"

#include <cctype>
#include <mutex>

#include <optional>

#include "blob/IRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "core/CCommandStatusControl.h"
#include "core/HexText.h"
#include "discovery/BuiltInSettings.h"
#include "records/CClientConfigRecord.h"
#include "discovery/ServerAddressCache.h"
#include "core/CMallocedBlock.h"
#include "net/CNetworkException.h"
#include "net/CNoProgressTimer.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "platform/Socket.h"

namespace Varn {

namespace {

// Upper bounds on what a server may announce before we allocate for it. A
// client configuration record is a few hundred bytes; a content description
// record of a large catalogue stays far below the second bound.
constexpr uint32_t cuMaxClientConfigRecordSize = 1u << 20;
constexpr uint32_t cuMaxContentDescriptionRecordSize = 64u << 20;

// Instance keys are vouched for by the root key's signature; this only
// refuses keys too short to protect anything.
constexpr unsigned cuMinInstanceKeyBits = 1024;

constexpr const char* cszUnacceptableVersion = "ConfigServer unacceptable protocol version";
constexpr const char* cszNoConfigServers = "No ConfigServers are online";

// The config server's own connect loop: it aborts with "Command aborted" and
// a reset of the half-open connection rather than with the socket layer's
// abort exception. Like every connect it gives up after the connect timeout.
common::CSocket ConnectConfigSocket(const common::CIPAddrPort& endpoint, common::CCommandStatusControl* pStatusControl) {
    if (pStatusControl == nullptr) return common::DoBlockingConnect(endpoint, nullptr);
    common::CNoProgressTimer timer = common::CNoProgressTimer::ForConnect();
    common::CSocket socket = common::StartNonBlockingConnect(endpoint);
    while (!common::PollNonBlockingConnect(socket)) {
        if (pStatusControl->IsAbortRequested()) {
            common::SetSocketToAbortWhenClosed(socket);
            throw common::CRuntimeError("Command aborted", common::cStaticText);
        }
        if (timer.Expired()) common::ThrowConnectTimedOut(endpoint);
        pStatusControl->BeginNetworkWait();
        // Up to one round of about 1 ms for the connect's outcome: a silent
        // host must not cost a busy core for the whole connect timeout.
        platform::WaitWritable(socket.Get(), 1);
    }
    pStatusControl->EndNetworkWait();
    return socket;
}

void ReceiveExactly(const common::CSocket& socket, common::CWSABUFWrapper& wrapper, uint32_t n,
                    common::CCommandStatusControl* pStatusControl) {
    if (wrapper.PrepareToReceive(n)) common::DoBlockingReceive(socket, wrapper, pStatusControl);
}

// Version handshake; false when the server refuses our version. Records the
// client's addresses as the socket and the server see them.
bool Handshake(const common::CSocket& socket, common::CWSABUFWrapper& wrapper,
               common::CCommandStatusControl* pStatusControl) {
    common::CIPAddrPort local;
    if (!common::GetSocketLocalIPAddrPort(socket, &local))
        throw common::CRuntimeError("Failed to get local IP address of SocketToServer", common::cStaticText);
    wrapper.Reset();
    wrapper.AppendU32(cuConfigServerProtocolVersion);
    common::DoBlockingSend(socket, wrapper, pStatusControl);
    ReceiveExactly(socket, wrapper, 1, pStatusControl);
    uint8_t accepted = wrapper.ExtractNextU8();
    wrapper.FinishedExtracting();
    if (accepted == 0) return false;
    ReceiveExactly(socket, wrapper, 4, pStatusControl);
    uint32_t u32External = wrapper.ExtractNextU32();
    wrapper.FinishedExtracting();
    SetClientIPAddresses(u32External, local.m_u32IPAddr);
    return true;
}

void SendCommand(const common::CSocket& socket, common::CWSABUFWrapper& wrapper, uint8_t uCommand,
                 common::CCommandStatusControl* pStatusControl, const void* pPayload = nullptr,
                 uint32_t uPayloadLen = 0) {
    wrapper.Reset();
    wrapper.AppendU32(1 + uPayloadLen);
    wrapper.AppendU8(uCommand);
    if (uPayloadLen != 0) wrapper.Append(pPayload, uPayloadLen);
    common::DoBlockingSend(socket, wrapper, pStatusControl);
}

// The root verifier, decoded once per distinct key text and kept.
std::shared_ptr<CRSAVerifier> RootVerifier() {
    static std::mutex s_Lock;
    static std::vector<uint8_t> s_Der;
    static std::shared_ptr<CRSAVerifier> s_pVerifier;
    std::vector<uint8_t> der = GetConfiguredRootPublicKey();
    if (der.empty())
        throw common::CRuntimeError("No root public key configured: set KorvoRootPublicKey in Korvo.cfg",
                                    common::cStaticText);
    std::lock_guard<std::mutex> guard(s_Lock);
    if (!s_pVerifier || der != s_Der) {
        s_pVerifier = MakeRSAVerifier(der.data(), der.size(), cuMinRootKeyBits, cszRootPublicKeyConfigKey);
        s_Der = der;
    }
    return s_pVerifier;
}

}  // namespace

std::vector<uint8_t> GetConfiguredRootPublicKey() {
    std::shared_ptr<common::CMainConfigDatabase> pConfig = common::GetMainConfigDatabase();
    std::string text;
    if (!pConfig->GetString(cszRootPublicKeyConfigKey, &text)) text.clear();
    std::string part;
    for (int i = 2; !text.empty() && pConfig->GetString(std::string(cszRootPublicKeyConfigKey) + "_" + std::to_string(i), &part); ++i)
        text += part;
    if (text.empty()) text = cszBuiltInRootPublicKeyHex;
    if (text.empty()) return {};
    std::optional<std::vector<uint8_t>> der = common::HexDecode(text);
    if (!der) throw common::CRuntimeError("KorvoRootPublicKey is not hexadecimal text", common::cStaticText);
    return std::move(*der);
}

std::string FormatRootPublicKeyConfig(const std::string& hexText) {
    // Parts of 400 characters keep every line well below the reader's limit.
    constexpr size_t cuPart = 400;
    std::string lines;
    for (size_t at = 0, i = 1; at < hexText.size(); at += cuPart, ++i) {
        lines += cszRootPublicKeyConfigKey;
        if (i > 1) lines += "_" + std::to_string(i);
        lines += "=" + hexText.substr(at, cuPart) + "\n";
    }
    return lines;
}

common::CSocket ConnectToConfigServer(const common::CIPAddrPort& endpoint, common::CWSABUFWrapper& wrapper,
                                      common::CCommandStatusControl* pStatusControl) {
    if (!endpoint.IsNone()) {
        common::CSocket socket = ConnectConfigSocket(endpoint, pStatusControl);
        if (!Handshake(socket, wrapper, pStatusControl))
            throw common::CRuntimeError(cszUnacceptableVersion, common::cStaticText);
        return socket;
    }

    // A server that refuses our version is dropped and the next one tried in
    // the same command; the list is refreshed from a directory server at most
    // once per command, so a network of refusing servers ends the loop.
    CConfigServerIPAddressCache& cache = GetConfigServerIPAddressCache();
    auto connect = [pStatusControl](const common::CIPAddrPort& e) { return ConnectConfigSocket(e, pStatusControl); };
    bool bRefreshed = false;
    bool bRefused = false;
    for (;;) {
        bool bRefreshedNow = false;
        common::CSocket socket = ConnectThroughAddressCache(cache, pStatusControl, connect, cszNoConfigServers, nullptr,
                                                            !bRefreshed, &bRefreshedNow);
        bRefreshed = bRefreshed || bRefreshedNow;
        if (!socket.IsValid()) {
            throw common::CRuntimeError(bRefused ? cszUnacceptableVersion : cszNoConfigServers, common::cStaticText);
        }
        if (Handshake(socket, wrapper, pStatusControl)) return socket;
        bRefused = true;
        MarkCurrentServerBad(cache);
    }
}

std::unique_ptr<CClientConfigRecord> GetClientConfigRecord(const common::CIPAddrPort& endpoint,
                                                           common::CCommandStatusControl* pStatusControl) {
    common::CWSABUFWrapper wrapper(256);
    common::CSocket socket = ConnectToConfigServer(endpoint, wrapper, pStatusControl);
    SendCommand(socket, wrapper, eConfigServerGetClientConfigRecord, pStatusControl);

    ReceiveExactly(socket, wrapper, 4, pStatusControl);
    uint32_t uSize = wrapper.ExtractNextU32();
    wrapper.FinishedExtracting();
    if (uSize == 0 || uSize > cuMaxClientConfigRecordSize)
        throw common::CRuntimeError("ProtocolError - Bad ClientConfigRecord size %u", uSize);
    ReceiveExactly(socket, wrapper, uSize, pStatusControl);
    const uint8_t* pRecord = wrapper.ExtractGap(uSize);
    auto pResult = std::make_unique<CClientConfigRecord>(pRecord, uSize);
    wrapper.FinishedExtracting();
    return pResult;
}

std::unique_ptr<CRSAVerifier> GetInstancePublicKey(const common::CIPAddrPort& endpoint) {
    std::shared_ptr<common::IRegistry> registry = GetDiscoveryRegistry();
    bool bStored = registry->ValueExists("", cszInstancePublicKeyValue);
    if (bStored) {
        std::vector<uint8_t> stored = registry->ReadBinaryValue("", cszInstancePublicKeyValue);
        if (!stored.empty()) {
            try {
                return MakeRSAVerifier(stored.data(), stored.size(), cuMinInstanceKeyBits, cszInstancePublicKeyValue);
            } catch (const common::CRuntimeError&) {
                // A damaged stored key would fail every later download: drop
                // it and fetch a verified one again.
                registry->DeleteValueNoThrow("", cszInstancePublicKeyValue);
                bStored = false;
            }
        }
    }

    // Without a root key nothing received could be trusted: fail before
    // talking to any server.
    std::shared_ptr<CRSAVerifier> pRoot = RootVerifier();

    common::CWSABUFWrapper wrapper(1024);
    common::CSocket socket = ConnectToConfigServer(endpoint, wrapper, nullptr);
    SendCommand(socket, wrapper, eConfigServerGetInstancePublicKey, nullptr);

    ReceiveExactly(socket, wrapper, 2, nullptr);
    uint16_t uKeySize = wrapper.ExtractNextU16();
    wrapper.FinishedExtracting();
    ReceiveExactly(socket, wrapper, uKeySize, nullptr);
    std::vector<uint8_t> key(uKeySize);
    if (uKeySize != 0) wrapper.ExtractNext(key.data(), uKeySize);
    wrapper.FinishedExtracting();

    ReceiveExactly(socket, wrapper, 2, nullptr);
    uint16_t uSignatureSize = wrapper.ExtractNextU16();
    wrapper.FinishedExtracting();
    if (uSignatureSize != pRoot->SignatureLength())
        throw common::CRuntimeError("Bad uSizeOfSignature", common::cStaticText);
    ReceiveExactly(socket, wrapper, uSignatureSize, nullptr);
    std::vector<uint8_t> signature(uSignatureSize);
    wrapper.ExtractNext(signature.data(), uSignatureSize);
    wrapper.FinishedExtracting();

    if (!pRoot->VerifyMessage(key.data(), key.size(), signature.data(), signature.size()))
        throw common::CRuntimeError("KorvoInstanceRSAPublicKey failed signature verifcation", common::cStaticText);

    // Decode before storing, so that a key that cannot be used is never kept.
    std::unique_ptr<CRSAVerifier> pVerifier =
        MakeRSAVerifier(key.data(), key.size(), cuMinInstanceKeyBits, cszInstancePublicKeyValue);
    if (!bStored || !registry->ValueExists("", cszInstancePublicKeyValue) ||
        registry->ReadBinaryValue("", cszInstancePublicKeyValue).empty())
        registry->SetBinaryValue("", cszInstancePublicKeyValue, key.data(), static_cast<uint32_t>(key.size()));
    return pVerifier;
}

bool GetContentDescriptionRecordIfChanged(const common::CIPAddrPort& endpoint, const uint8_t (&currentDigest)[20],
                                          common::CMallocedBlock& recordBuffer, bool& bFlag1, bool& bFlag2,
                                          bool& bFlag3, uint32_t& uValue1, uint32_t& uValue2,
                                          common::CCommandStatusControl* pStatusControl) {
    common::CWSABUFWrapper wrapper(307200);
    common::CSocket socket = ConnectToConfigServer(endpoint, wrapper, pStatusControl);
    SendCommand(socket, wrapper, eConfigServerGetContentDescriptionRecordIfChanged, pStatusControl, currentDigest,
                sizeof currentDigest);

    // u8 flag1, u8 flag2, u8 flag3, u32 value1, u32 value2, u32 N
    ReceiveExactly(socket, wrapper, 15, pStatusControl);
    bFlag1 = wrapper.ExtractNextU8() != 0;
    bFlag2 = wrapper.ExtractNextU8() != 0;
    bFlag3 = wrapper.ExtractNextU8() != 0;
    uValue1 = wrapper.ExtractNextU32();
    uValue2 = wrapper.ExtractNextU32();
    uint32_t uSize = wrapper.ExtractNextU32();
    wrapper.FinishedExtracting();
    if (uSize == 0) return false;
    if (uSize > cuMaxContentDescriptionRecordSize)
        throw common::CRuntimeError("ProtocolError - Bad ContentDescriptionRecord size %u", uSize);

    // Receive into a block of our own and hand it over only when complete, so
    // a broken transfer leaves the caller's record as it was.
    common::CMallocedBlock received(uSize);
    wrapper.Reset();
    wrapper.SetExternalReceiveAreaAndSize(received.Get(), uSize);
    common::DoBlockingReceive(socket, wrapper, pStatusControl);
    recordBuffer = std::move(received);
    return true;
}

}  // namespace Varn
