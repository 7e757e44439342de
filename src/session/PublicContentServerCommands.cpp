/*
 * Downloads one signed file from a public content server. GetFile opens a single connection, sends
 * the file request, checks the 8-byte reply, receives the bytes, then requests the signature
 * companion on the same connection, verifies it, ends the session and only then hands the file
 * out. RequestFile and ReceiveInto share the caller's wrapper and reset it around each use.
 * Connect and Query pass straight to the shared discovery helpers.
 */
#include "session/PublicContentServerCommands.h"

#include <algorithm>

#include "core/CRuntimeError.h"
#include "core/CMallocedBlock.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"

namespace Varn {
namespace PublicContentServerCommands {

namespace {

// The request is the only message of the file command; the wrapper needs
// room for it and for the fixed replies.
constexpr uint32_t cuWrapperSize = 512;

void ReceiveExactly(const common::CSocket& socket, common::CWSABUFWrapper& wrapper, uint32_t n,
                    common::CCommandStatusControl* pStatusControl) {
    if (wrapper.PrepareToReceive(n)) common::DoBlockingReceive(socket, wrapper, pStatusControl);
}

// Sends the file request and reads its 8-byte reply. A broken connection
// here means the server would not serve the name.
void RequestFile(const common::CSocket& socket, common::CWSABUFWrapper& wrapper, const std::string& name,
                 uint32_t uRequestParameter, uint32_t* puLength, uint32_t* puFollowing,
                 common::CCommandStatusControl* pStatusControl) {
    // Names too long for the u16 length field are refused before anything is sent, and this error
    // is not turned into cszFileDoesNotExist.
    if (name.size() > 0xFFFF) throw common::CRuntimeError("AppendString(): string too long", common::cStaticText);
    try {
        wrapper.Reset();
        // L counts the command word, the u32 and u16 zeros, the u16 name length, the name and the
        // trailing parameter: a 10-byte name gives 4+4+2+2+10+4 = 26.
        wrapper.AppendU32(static_cast<uint32_t>(name.size()) + 16);
        wrapper.AppendU32(ePublicContentServerGetFile);  // first reserved word: 0
        wrapper.AppendU32(0);
        wrapper.AppendU16(0);
        wrapper.AppendString(name);
        wrapper.AppendU32(uRequestParameter);
        common::DoBlockingSend(socket, wrapper, pStatusControl);
        ReceiveExactly(socket, wrapper, 8, pStatusControl);
        *puLength = wrapper.ExtractNextU32();
        *puFollowing = wrapper.ExtractNextU32();
        wrapper.FinishedExtracting();
    } catch (const common::CNetworkException&) {
        throw common::CRuntimeError(cszFileDoesNotExist, common::cStaticText);
    }
}

// Receives n bytes straight into pOut.
void ReceiveInto(const common::CSocket& socket, common::CWSABUFWrapper& wrapper, uint8_t* pOut, uint32_t n,
                 common::CCommandStatusControl* pStatusControl) {
    wrapper.Reset();
    // The receive fills pOut directly, and the wrapper is reset afterwards so the next request
    // does not reuse that external area.
    wrapper.SetExternalReceiveAreaAndSize(pOut, n);
    common::DoBlockingReceive(socket, wrapper, pStatusControl);
    wrapper.Reset();
}

}  // namespace

common::CSocket Connect(const common::CIPAddrPort& server, common::CWSABUFWrapper& wrapper,
                        common::CCommandStatusControl* pStatusControl) {
    return ConnectToPublicContentServer(server, wrapper, pStatusControl);
}

uint32_t Query(const common::CIPAddrPort& server, common::CCommandStatusControl* pStatusControl) {
    return QueryPublicContentServer(server, pStatusControl);
}

void GetFile(const common::CIPAddrPort& server, const std::string& fileName, uint32_t uRequestParameter,
             common::CMallocedBlock& out, const CRSAVerifier& verifier, const ProgressCallback& progress,
             common::CCommandStatusControl* pStatusControl) {
    common::CWSABUFWrapper wrapper(cuWrapperSize);
    common::CSocket socket = Connect(server, wrapper, pStatusControl);

    uint32_t uLength = 0;
    uint32_t uFollowing = 0;
    RequestFile(socket, wrapper, fileName, uRequestParameter, &uLength, &uFollowing, pStatusControl);
    if (uLength == 0) throw common::CRuntimeError(cszInvalidFileLength, common::cStaticText);
    // The second reply word counts bytes from offset 0, so it must cover the whole file.
    if (uFollowing != uLength) throw common::CRuntimeError(cszInvalidFileInfo, common::cStaticText);
    // Bounds the allocation a server can cause to 1 GiB.
    if (uLength > cuMaxFileSize) throw common::CRuntimeError("PublicContentServer: file too large (%u)", uLength);

    common::CMallocedBlock file(uLength);
    // With neither progress nor status control the file arrives in one receive. Otherwise it comes
    // in pieces of at most 32768 bytes, with progress before each: 70000 bytes come as 32768,
    // 32768 and 4464, reported as remaining 70000, 37232 and 4464.
    if (!progress && pStatusControl == nullptr) {
        ReceiveInto(socket, wrapper, file.Get(), uLength, nullptr);
    } else {
        for (uint32_t uDone = 0; uDone < uLength;) {
            uint32_t uRemaining = uLength - uDone;
            if (progress) progress(uLength, uRemaining);
            uint32_t uPiece = std::min(uRemaining, cuReceivePieceSize);
            ReceiveInto(socket, wrapper, file.Get() + uDone, uPiece, pStatusControl);
            uDone += uPiece;
        }
    }

    const std::string signatureName = fileName + cszSignatureSuffix;
    const uint32_t uSignatureLength = static_cast<uint32_t>(verifier.SignatureLength());
    RequestFile(socket, wrapper, signatureName, uRequestParameter, &uLength, &uFollowing, pStatusControl);
    // Both reply words must equal the verifier's signature length.
    if (uLength != uSignatureLength || uFollowing != uSignatureLength)
        throw common::CRuntimeError("received unexpected signature length for " + signatureName);
    std::vector<uint8_t> signature(uSignatureLength);
    ReceiveInto(socket, wrapper, signature.data(), uSignatureLength, pStatusControl);

    if (!verifier.VerifyMessage(file.Get(), file.Size(), signature.data(), signature.size()))
        throw CGetFileSignatureVerificationException(signatureName + " failed signature verification");

    wrapper.Reset();
    // The end request is only its command word, so L is 4. No reply comes; the shutdown waits for
    // the server to close.
    wrapper.AppendU32(4);
    wrapper.AppendU32(ePublicContentServerEndSession);
    common::DoBlockingSend(socket, wrapper, pStatusControl);
    common::DoBlockingConnectionShutdown(socket, wrapper, pStatusControl);
    // out changes only after verification and a clean shutdown, so any throw leaves it untouched.
    out = std::move(file);
}

}  // namespace PublicContentServerCommands
}  // namespace Varn
