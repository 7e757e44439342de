// Failures of content-server sessions and of the choice of a content server.
//
// Which failures make a session move on to another content server:
// - CSClient::CException and its subclasses (a server that refuses the
//   version, the login or the storage) during the connect loop;
// - common::CNetworkException and its subclasses at any time. This includes
//   CSClient::CServerProtocolException, a reply that cannot be right (a size
//   beyond what the protocol allows, a chunk longer than what is left of its
//   data): such a server is treated like one whose connection broke.
// CNoContentServerAvailableException ends the search and reaches the
// session's caller.
#pragma once

#include <cstdint>
#include <string>

#include "core/CRuntimeError.h"
#include "net/CNetworkException.h"

namespace Varn {

// No content server is left to try for the application. A
// CErrorCodeException without error kind.
class CNoContentServerAvailableException : public common::CErrorCodeException {
public:
    CNoContentServerAvailableException() : CErrorCodeException("No Korvo Content Servers are available", 0, 0, 0) {}
    explicit CNoContentServerAvailableException(const std::string& message) : CErrorCodeException(message, 0, 0, 0) {}
    KORVO_CLONEABLE(CNoContentServerAvailableException)
};

namespace CSClient {

// A content server refused the session ("ContentServer rejected client
// login", and the texts of the subclasses).
class CException : public common::CRuntimeError {
public:
    explicit CException(const char* staticText) noexcept : CRuntimeError(staticText, common::cStaticText) {}
    KORVO_CLONEABLE(CException)
};

// "ContentServer rejected client protocol version"
class CUnacceptableProtocolVersionException : public CException {
public:
    CUnacceptableProtocolVersionException() noexcept : CException("ContentServer rejected client protocol version") {}
    KORVO_CLONEABLE(CUnacceptableProtocolVersionException)
};

// "Server rejected session login" (open-storage result other than 0).
class CSessionLoginFailedException : public CException {
public:
    CSessionLoginFailedException() noexcept : CException("Server rejected session login") {}
    KORVO_CLONEABLE(CSessionLoginFailedException)
};

// A reply that breaks the protocol's limits. Text: "ProtocolError - " and the
// reason, then the socket error suffix of every network failure with code 0
// (no socket error happened): ', WinSock Error 0 "No error"'.
class CServerProtocolException : public common::CNetworkException {
public:
    explicit CServerProtocolException(const std::string& reason)
        : CNetworkException("ProtocolError - " + reason, 0) {}
    KORVO_CLONEABLE(CServerProtocolException)
};

}  // namespace CSClient
}  // namespace Varn
