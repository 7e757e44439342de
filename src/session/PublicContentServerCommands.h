// Commands to a public content server: single named files handed out
// without a ticket, each verified with an RSA signature kept beside it on
// the server under the file's name followed by "_rsa_signature".
//
// Wire (integers big-endian). Handshake: u32 3 -> u8 (0: refused). Requests
// are u32 length L, then L bytes starting with a u32 command:
//   0 file     u32 0, u32 0, u16 0, u16 name length, name, u32 request
//              parameter (L = name length + 16; the first u32 is the command)
//              reply: u32 file length, u32 bytes that follow from offset 0,
//              then the file bytes (no length prefix)
//   2 query    reply: u32 (the server's cell id)
//   3 end      no reply; the client shuts its side down and waits for the
//              server to close
// Each command opens its own connection and closes it on every path. All
// socket operations take the caller's status control (may be null).
//
// Failures: common::CRuntimeError with the texts below, the socket family
// (net/CNetworkException.h), CSocketCommandAbortedByCallerException, and
// CGetFileSignatureVerificationException.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/CRuntimeError.h"
#include "discovery/CellSelection.h"
#include "discovery/ConfigServerCommands.h"
#include "net/CIPAddrPort.h"
#include "net/CSocket.h"

namespace common {
class CCommandStatusControl;
class CMallocedBlock;
class CWSABUFWrapper;
}  // namespace common

namespace Varn {

// The file arrived but its signature does not verify with the key given.
// Message: "<name>_rsa_signature failed signature verification".
class CGetFileSignatureVerificationException : public common::CRuntimeError {
public:
    explicit CGetFileSignatureVerificationException(const std::string& text) : CRuntimeError(text) {}
    KORVO_CLONEABLE(CGetFileSignatureVerificationException)
};

namespace PublicContentServerCommands {

// Suffix of the signature companion of every served file.
inline constexpr const char* cszSignatureSuffix = "_rsa_signature";
// Largest piece received between two progress calls.
inline constexpr uint32_t cuReceivePieceSize = 32768;
// Largest file accepted: a bound on what a server may make us allocate.
inline constexpr uint32_t cuMaxFileSize = 1u << 30;

inline constexpr const char* cszUnacceptableVersion = "PublicContentServer: unacceptable protocol version";
inline constexpr const char* cszFileDoesNotExist = "PublicContentServer: Requested file does not exist";
inline constexpr const char* cszInvalidFileLength = "PublicContentServer: invalid file length (0)";
inline constexpr const char* cszInvalidFileInfo = "PublicContentServer: invalid file info for requested offset of zero";

// Progress: (file length, bytes still to come), called before each piece.
using ProgressCallback = std::function<void(uint32_t uTotal, uint32_t uRemaining)>;

// Connects and shakes hands (see ConnectToPublicContentServer).
common::CSocket Connect(const common::CIPAddrPort& server, common::CWSABUFWrapper& wrapper,
                        common::CCommandStatusControl* pStatusControl);

// Downloads the file and its signature over one connection, verifies the
// file with the verifier and hands it back in out (resized to the file).
// Texts: cszFileDoesNotExist (the connection failed while a request was sent
// or its reply read), cszInvalidFileLength, cszInvalidFileInfo,
// "PublicContentServer: file too large (<n>)" above cuMaxFileSize,
// "received unexpected signature length for <name>_rsa_signature", and
// CGetFileSignatureVerificationException.
void GetFile(const common::CIPAddrPort& server, const std::string& fileName, uint32_t uRequestParameter,
             common::CMallocedBlock& out, const CRSAVerifier& verifier, const ProgressCallback& progress,
             common::CCommandStatusControl* pStatusControl);

// Command 2: the server's answer (its cell id).
uint32_t Query(const common::CIPAddrPort& server, common::CCommandStatusControl* pStatusControl);

}  // namespace PublicContentServerCommands
}  // namespace Varn
