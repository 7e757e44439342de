// Extraction and appending on plain memory, for records that arrive whole
// (a CMallocedBlock, a mapped file) rather than through a CWSABUFWrapper.
//
// The cursor is advanced in place; every length is compared with what
// remains (len > end - cursor), never as cursor + len > end. Failures are
// CRuntimeErrors with fixed texts. Integers are big-endian, as on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace common {

inline size_t RawRemaining(const uint8_t* pCursor, const uint8_t* pEnd) noexcept {
    return pCursor != nullptr && pEnd > pCursor ? size_t(pEnd - pCursor) : 0;
}

// Copies the next len bytes to pOut.
inline void RawExtractNext(const uint8_t*& pCursor, const uint8_t* pEnd, void* pOut, size_t len) {
    if (len > RawRemaining(pCursor, pEnd))
        throw CRuntimeError("ExtractNext(ptr,len): Not enough data in raw buffer", cStaticText);
    if (len != 0) std::memcpy(pOut, pCursor, len);
    pCursor += len;
}

inline uint32_t RawExtractNextU32(const uint8_t*& pCursor, const uint8_t* pEnd) {
    uint8_t b[4];
    RawExtractNext(pCursor, pEnd, b, 4);
    return LoadBE32(b);
}

inline uint16_t RawExtractNextU16(const uint8_t*& pCursor, const uint8_t* pEnd) {
    uint8_t b[2];
    RawExtractNext(pCursor, pEnd, b, 2);
    return LoadBE16(b);
}

// Returns a pointer to the next len bytes and skips them.
inline const uint8_t* RawExtractGap(const uint8_t*& pCursor, const uint8_t* pEnd, size_t len) {
    if (len > RawRemaining(pCursor, pEnd)) throw CRuntimeError("ExtractGap(): Not enough data in raw buffer", cStaticText);
    const uint8_t* p = pCursor;
    pCursor += len;
    return p;
}

// Fails unless every byte was extracted.
inline void RawFinishedExtracting(const uint8_t* pCursor, const uint8_t* pEnd) {
    if (RawRemaining(pCursor, pEnd) != 0)
        throw CRuntimeError("FinishedExtracting(): More data left in raw buffer", cStaticText);
}

// Copies len bytes to the cursor and advances it.
inline void RawAppend(uint8_t*& pCursor, const uint8_t* pEnd, const void* pData, size_t len) {
    if (len > RawRemaining(pCursor, pEnd))
        throw CRuntimeError("Append(pData,len) Not enough space in raw buffer", cStaticText);
    if (len != 0) std::memcpy(pCursor, pData, len);
    pCursor += len;
}

}  // namespace common
