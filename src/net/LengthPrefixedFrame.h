// Length-prefixed framing, the one reader of the frame every TCP protocol of
// the network uses for its requests and replies.
//
// Wire layout (big-endian):
//   u32  L        length of what follows; 1 <= L <= the caller's maximum
//   L    bytes    the message
//
// ExamineLengthPrefixedFrame looks at the bytes received so far and says
// which of three things they are: not enough bytes yet (a normal result: read
// more), a malformed frame (a zero or too long L: a protocol error, the
// connection cannot go on), or a whole frame of 4 + L bytes at the start
// (more bytes after it belong to the next frame). The prefix is read byte by
// byte and the body is measured as "L > bytes after the prefix", so no size
// can overflow. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

inline constexpr size_t cuLengthPrefixSize = 4;

struct CLengthPrefixedFrame {
    enum class EStatus {
        eNeedMore,   // fewer bytes than the frame needs
        eMalformed,  // L of 0 or above the maximum
        eWhole,      // the frame is all there
    };
    EStatus eStatus = EStatus::eNeedMore;
    // L as the prefix gives it, once the prefix is whole (also for a
    // malformed frame); 0 while the prefix itself is incomplete.
    uint32_t uLength = 0;

    // Bytes of the whole frame, prefix included.
    size_t Size() const noexcept { return cuLengthPrefixSize + size_t(uLength); }
};

CLengthPrefixedFrame ExamineLengthPrefixedFrame(const uint8_t* pData, size_t uSize, uint32_t uMaxLength) noexcept;

// Throws common::CRuntimeError "ProtocolError - Bad message LengthPrefix",
// the one text of a malformed frame.
[[noreturn]] void ThrowBadLengthPrefix();

// The frame at the start of pData for a caller that takes one message at a
// time: its size, prefix included, once it is whole; 0 while bytes are
// missing; ThrowBadLengthPrefix for a malformed one.
size_t WholeLengthPrefixedFrame(const uint8_t* pData, size_t uSize, uint32_t uMaxLength);

}  // namespace common
