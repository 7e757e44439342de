// The checksums of manifests and checksum blocks, in one place so that the
// functions behind them can be exchanged with one edit.
//
// Adler-32 and CRC-32 as zlib defines them (computed with libdeflate). Lengths may exceed 32 bits; the
// sums run over the bytes in order. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Varn {

// On disk: bytes of file content covered by one checksum of a checksum block.
inline constexpr uint32_t cuChecksumBlockSize = 32768;

// Adler-32 of the bytes continued from uStart (zlib's adler32(uStart, ...)).
uint32_t Adler32(uint32_t uStart, const void* pData, size_t uSize) noexcept;
// CRC-32 of the bytes continued from uStart (zlib's crc32(uStart, ...)).
uint32_t Crc32(uint32_t uStart, const void* pData, size_t uSize) noexcept;

// The checksum of one block of file content: Adler-32 started from 0 XOR
// CRC-32 started from 0, both run across up to three pieces in order (so a
// block split over buffers sums as if it were contiguous). Null or empty
// pieces are skipped.
uint32_t BlockChecksum(const void* p1, size_t n1, const void* p2 = nullptr, size_t n2 = 0, const void* p3 = nullptr,
                       size_t n3 = 0) noexcept;

}  // namespace Varn
