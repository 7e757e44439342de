/*
 * Reads the four-byte big-endian length prefix at the start of the received bytes and classifies
 * the frame. WholeLengthPrefixedFrame turns that result into the frame's size, 0 while bytes are
 * missing, or a thrown protocol error.
 */
#include "net/LengthPrefixedFrame.h"

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace common {

CLengthPrefixedFrame ExamineLengthPrefixedFrame(const uint8_t* pData, size_t uSize, uint32_t uMaxLength) noexcept {
    CLengthPrefixedFrame frame;
    // With fewer than four bytes, the default result stays eNeedMore with uLength 0.
    if (uSize < cuLengthPrefixSize) return frame;
    frame.uLength = LoadBE32(pData);
    // For example, L of 10 with 12 bytes received stays eNeedMore, because only 8 body bytes
    // follow the prefix.
    if (frame.uLength == 0 || frame.uLength > uMaxLength)
        frame.eStatus = CLengthPrefixedFrame::EStatus::eMalformed;
    else if (frame.uLength <= uSize - cuLengthPrefixSize)
        frame.eStatus = CLengthPrefixedFrame::EStatus::eWhole;
    return frame;
}

void ThrowBadLengthPrefix() { throw CRuntimeError("ProtocolError - Bad message LengthPrefix", cStaticText); }

size_t WholeLengthPrefixedFrame(const uint8_t* pData, size_t uSize, uint32_t uMaxLength) {
    const CLengthPrefixedFrame frame = ExamineLengthPrefixedFrame(pData, uSize, uMaxLength);
    switch (frame.eStatus) {
    case CLengthPrefixedFrame::EStatus::eMalformed: ThrowBadLengthPrefix();
    case CLengthPrefixedFrame::EStatus::eWhole: return frame.Size();
    case CLengthPrefixedFrame::EStatus::eNeedMore: break;
    }
    return 0;
}

}  // namespace common
