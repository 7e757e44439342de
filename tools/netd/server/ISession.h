// One connection as its role serves it.
//
// The event loop (CNetdServer) hands a session the bytes as they arrive; the
// session takes whole requests one at a time and queues their replies
// (CReplyQueue). A session never blocks and never touches the socket, and is
// used by the loop's thread only. Whatever it throws is written to the
// request log as a rejected request; the replies queued before still go out,
// then the connection is closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/CReplyQueue.h"

namespace netd {

class ISession {
public:
    virtual ~ISession() = default;
    // Right after accept (a stall fault stalls here).
    virtual void Start(CReplyQueue& reply) {}
    // pData holds the bytes received and not taken yet. Takes the first
    // request when it is whole: queues its answer and returns its size; 0
    // when more bytes are needed. Throws for a malformed request. Not called
    // again once the reply queue has ended.
    virtual size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) = 0;
    // The peer closed its sending direction before the queue ended, leaving
    // uPending bytes of an unfinished request. Whatever this throws is
    // logged as a rejected request.
    virtual void PeerClosed(size_t uPending, CReplyQueue& reply) {}
};

}  // namespace netd
