/*
 * Throws the protocol-error texts shared by every role's parser and appends an endpoint in its
 * serialized wire form. RequireConsumed follows the last field read of a message, so trailing
 * bytes are refused.
 */
#include "server/WireFields.h"

#include <string>

#include "core/CRuntimeError.h"

namespace netd {

void ThrowNotEnough(const char* pszWhat) {
    throw common::CRuntimeError(std::string("ProtocolError - Not enough data for ExtractNext(") + pszWhat + ")");
}

void RequireConsumed(const common::CByteReader& reader) {
    if (reader.Remaining() != 0)
        throw common::CRuntimeError("ProtocolError - Message not fully consumed", common::cStaticText);
}

void AppendEndpoint(common::CByteWriter& writer, const common::CIPAddrPort& endpoint) {
    uint8_t serialized[common::cuSizeOfSerializedIPAddrPort];
    endpoint.Serialize(serialized);
    writer.Append(serialized, sizeof serialized);
}

}  // namespace netd
