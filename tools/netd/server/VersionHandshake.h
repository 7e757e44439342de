// The version handshake that opens a connection to every role: the client
// sends u32 big-endian version; the role answers u8 1 (with more bytes for
// some roles) when it is the version the role speaks and the role is not
// told to refuse it; else it logs "handshake refused version <N>" before
// answering u8 0, and ends the connection after that byte (the line is
// already in the log when the client has the refusal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/CReplyQueue.h"

namespace netd {

// Returns the bytes taken: 4, or 0 while fewer are there. accepted: the
// reply of an accepted handshake.
size_t AnswerVersionHandshake(const uint8_t* pData, size_t uSize, CReplyQueue& reply, uint32_t uExpected, bool bRefuse,
                              std::vector<uint8_t> accepted = {1});

}  // namespace netd
