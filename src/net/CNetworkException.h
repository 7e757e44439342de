// The socket failure family.
//
// A CNetworkException is built right after the failing socket call, on the
// failing thread: it reads the thread's last socket error (WinSock
// numbering, platform/Socket.h) and appends it to the caller's text as
//   <text>, WinSock Error <code> "<code's text>"
// recording the code with error kind cuErrorKindWinSock. Subclasses fix the
// text. A caller's abort is not a socket failure: it is a CRuntimeError
// (CSocketCommandAbortedByCallerException). Malformed messages are plain
// CRuntimeErrors whose text begins "ProtocolError".
#pragma once

#include <cstdint>
#include <string>

#include "core/CRuntimeError.h"

namespace common {

// Error kind of CErrorCodeException for WinSock codes (1 is errno, 2 Win32).
inline constexpr uint32_t cuErrorKindWinSock = 3;

// "<text>, WinSock Error <code> "<text of code>""
std::string FormatWinSockErrorText(const std::string& text, uint32_t uWinSockError);

class CNetworkException : public CErrorCodeException {
public:
    // Reads the calling thread's last socket error.
    explicit CNetworkException(const std::string& text);
    // Uses the given code.
    CNetworkException(const std::string& text, uint32_t uWinSockError);
    KORVO_CLONEABLE(CNetworkException)
};

class CConnectException : public CNetworkException {
public:
    // "Failed to connect to <endpoint text>", or "Failed to connect" when the
    // connection was refused while polling.
    explicit CConnectException(const std::string& text) : CNetworkException(text) {}
    KORVO_CLONEABLE(CConnectException)
};

class CConnResetException : public CNetworkException {
public:
    CConnResetException() : CNetworkException("Connection Reset") {}
    KORVO_CLONEABLE(CConnResetException)
};

class CSendException : public CNetworkException {
public:
    CSendException() : CNetworkException("Send Failure") {}
    KORVO_CLONEABLE(CSendException)
};

class CRecvException : public CNetworkException {
public:
    CRecvException() : CNetworkException("Receive Failure") {}
    KORVO_CLONEABLE(CRecvException)
};

class CPeerGracefullyClosedConnectionCommException : public CNetworkException {
public:
    CPeerGracefullyClosedConnectionCommException() : CNetworkException("Connection Closed by Peer") {}
    KORVO_CLONEABLE(CPeerGracefullyClosedConnectionCommException)
};

// Thrown by the content-server session when a block does not inflate.
class CCompressionException : public CNetworkException {
public:
    CCompressionException() : CNetworkException("Compression Failure") {}
    KORVO_CLONEABLE(CCompressionException)
};

// The status control asked a polled operation to stop. Texts:
// cszConnectAborted, cszSendAborted, cszReceiveAborted, cszShutdownAborted.
class CSocketCommandAbortedByCallerException : public CRuntimeError {
public:
    explicit CSocketCommandAbortedByCallerException(const char* staticText) noexcept
        : CRuntimeError(staticText, cStaticText) {}
    KORVO_CLONEABLE(CSocketCommandAbortedByCallerException)
};

inline constexpr const char* cszConnectAborted = "connect aborted";
inline constexpr const char* cszSendAborted = "network send aborted by caller";
inline constexpr const char* cszReceiveAborted = "network receive aborted by caller";
inline constexpr const char* cszShutdownAborted = "network connection shutdown aborted by caller";

}  // namespace common
