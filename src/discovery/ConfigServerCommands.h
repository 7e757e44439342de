// Commands to a config server: the client configuration record (command 1),
// the signed public key of this service instance (command 4) and the content
// description record when it changed (command 9).
//
// Connection: to the endpoint given, or, when it is the empty marker, to one
// chosen through the config-server address cache (refreshed from a directory
// server, kind 3, when it runs out). Then the handshake (big-endian):
//   client -> u32 3 (protocol version)
//   server -> u8 accepted (0: refused), u32 the client's address as seen
// A server that refuses the version is dropped from the cache and, when the
// cache chose it, the next one is tried within the same command; when none
// is left the command fails with "ConfigServer unacceptable protocol version".
//
// Requests are u32 length L then L bytes, the first being the command code.
//   1: reply u32 N, N bytes of the record blob
//   4: reply u16 K, K bytes instance key (DER SubjectPublicKeyInfo),
//      u16 S, S bytes RSASSA-PKCS1-v1_5/SHA-1 signature over the K bytes
//      made with the root key
//   9: request carries the 20-byte SHA-1 digest of the record held; reply
//      u8 flag1, u8 flag2, u8 flag3, u32 value1, u32 value2, u32 N, N bytes
//
// The root key that verifies the instance key is not built in: it is the
// configuration value "KorvoRootPublicKey" (hex text of a DER
// SubjectPublicKeyInfo of an RSA key of at least 2048 bits), or a key
// given when the library was built. The verified instance key is kept in the
// client registry root value "KorvoInstancePublicKey".
//
// Commands run on the caller's thread; the cache is locked only while a
// server is chosen and connected. Failures: common::CRuntimeError with the
// texts below, the socket family (net/CNetworkException.h) and record
// validation exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/RsaKeys.h"
#include "net/CIPAddrPort.h"
#include "net/CSocket.h"

namespace common {
class CCommandStatusControl;
class CMallocedBlock;
class CWSABUFWrapper;
}  // namespace common

namespace Varn {

class CClientConfigRecord;

inline constexpr uint32_t cuConfigServerProtocolVersion = 3;
enum EConfigServerCommand : uint8_t {
    eConfigServerGetClientConfigRecord = 1,
    eConfigServerGetInstancePublicKey = 4,
    eConfigServerGetContentDescriptionRecordIfChanged = 9,
};

// Configuration key holding the root public key (hex of the DER form).
inline constexpr const char* cszRootPublicKeyConfigKey = "KorvoRootPublicKey";
// Client registry root value holding the verified instance key (DER).
inline constexpr const char* cszInstancePublicKeyValue = "KorvoInstancePublicKey";
// Smallest root key accepted, in bits.
inline constexpr unsigned cuMinRootKeyBits = 2048;

// A connected, handshaken socket (see above). Texts: "No ConfigServers are
// online", "ConfigServer unacceptable protocol version", "Failed to get local
// IP address of SocketToServer", "Command aborted" (abort during the connect).
common::CSocket ConnectToConfigServer(const common::CIPAddrPort& endpoint, common::CWSABUFWrapper& wrapper,
                                      common::CCommandStatusControl* pStatusControl);

// Command 1: a validated client configuration record, owned by the caller.
std::unique_ptr<CClientConfigRecord> GetClientConfigRecord(const common::CIPAddrPort& endpoint,
                                                           common::CCommandStatusControl* pStatusControl);

// Command 4: a verifier over the instance public key, from the registry when
// it holds one, else fetched and verified with the root key (and then
// stored). Texts: "Bad uSizeOfSignature", "KorvoInstanceRSAPublicKey failed
// signature verifcation", and, when no root key is configured,
// "No root public key configured: set KorvoRootPublicKey in Korvo.cfg".
std::unique_ptr<CRSAVerifier> GetInstancePublicKey(const common::CIPAddrPort& endpoint);

// Command 9. Sends the digest of the record held; when the server has a
// different record, resizes recordBuffer to it, fills it and returns true.
// With N = 0 the buffer is left alone and the result is false.
bool GetContentDescriptionRecordIfChanged(const common::CIPAddrPort& endpoint, const uint8_t (&currentDigest)[20],
                                          common::CMallocedBlock& recordBuffer, bool& bFlag1, bool& bFlag2,
                                          bool& bFlag3, uint32_t& uValue1, uint32_t& uValue2,
                                          common::CCommandStatusControl* pStatusControl);

// The root key's DER bytes from configuration or the build, decoded from
// hex; empty when neither provides one. A malformed text throws.
//
// A configuration line holds fewer than 512 characters, less than the hex
// text of a 2048-bit key, so the text may continue in the keys
// "KorvoRootPublicKey_2", "KorvoRootPublicKey_3", ... (read until the first
// one that is absent) and the parts are joined in that order.
std::vector<uint8_t> GetConfiguredRootPublicKey();
// Configuration lines ("name=value\n" each) that carry the hex text.
std::string FormatRootPublicKeyConfig(const std::string& hexText);

}  // namespace Varn
