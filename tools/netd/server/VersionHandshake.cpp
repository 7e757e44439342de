/*
 * Answers the opening version handshake from the first four bytes of a connection. It takes
 * nothing until all four are there, then either queues the accepted reply or logs the refused
 * version and queues a single 0 byte as the last reply.
 */
#include "server/VersionHandshake.h"

#include <string>

#include "core/ByteIO.h"

namespace netd {

size_t AnswerVersionHandshake(const uint8_t* pData, size_t uSize, CReplyQueue& reply, uint32_t uExpected, bool bRefuse,
                              std::vector<uint8_t> accepted) {
    if (uSize < 4) return 0;
    const uint32_t uVersion = common::LoadBE32(pData);
    if (!bRefuse && uVersion == uExpected) {
        reply.Add(std::move(accepted));
        return 4;
    }
    reply.Log("handshake refused version " + std::to_string(uVersion));
    reply.AddLast({0}, false);
    return 4;
}

}  // namespace netd
