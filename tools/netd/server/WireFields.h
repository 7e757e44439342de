// Fields of the roles' requests and replies that every protocol of
// korvo-netd shares, with the texts a client's own parser uses for the same
// faults, so that a malformed request is logged the way a client would name
// it. Thread-safe.
#pragma once

#include "core/ByteIO.h"
#include "net/CIPAddrPort.h"

namespace netd {

// Throw common::CRuntimeError "ProtocolError - Not enough data for
// ExtractNext(<what>)" and "ProtocolError - Message not fully consumed".
[[noreturn]] void ThrowNotEnough(const char* pszWhat);
void RequireConsumed(const common::CByteReader& reader);

// The 6-byte wire form of an endpoint.
void AppendEndpoint(common::CByteWriter& writer, const common::CIPAddrPort& endpoint);

}  // namespace netd
