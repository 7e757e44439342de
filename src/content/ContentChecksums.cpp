/*
 * Computes Adler-32 and CRC-32 sums through zlib over buffers of any size, and XORs both sums,
 * taken over up to three ranges, into one block checksum.
 */
#include "content/ContentChecksums.h"

#include <zlib.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace Varn {

namespace {

// zlib takes 32-bit lengths; longer inputs go in slices.
constexpr size_t cuSlice = size_t(1) << 30;

template <typename F>
uint32_t Run(F sum, uint32_t uValue, const void* pData, size_t uSize) noexcept {
    const Bytef* p = static_cast<const Bytef*>(pData);
    while (uSize > 0) {
        // Each slice is at most 1 GiB, so n fits zlib's uInt. For example, 3 GiB takes three
        // calls, each continuing from the value before.
        size_t n = std::min(uSize, cuSlice);
        uValue = uint32_t(sum(uValue, p, uInt(n)));
        p += n;
        uSize -= n;
    }
    return uValue;
}

}  // namespace

uint32_t Adler32(uint32_t uStart, const void* pData, size_t uSize) noexcept {
    // A null pointer leaves the running value unchanged, whatever uSize says.
    if (pData == nullptr) return uStart;
    return Run(adler32, uStart, pData, uSize);
}

uint32_t Crc32(uint32_t uStart, const void* pData, size_t uSize) noexcept {
    if (pData == nullptr) return uStart;
    return Run(crc32, uStart, pData, uSize);
}

uint32_t BlockChecksum(const void* p1, size_t n1, const void* p2, size_t n2, const void* p3, size_t n3) noexcept {
    uint32_t uAdler = 0;
    uint32_t uCrc = 0;
    // The ranges feed both sums as one stream, starting from 0. A null range adds nothing, so
    // callers can pass fewer than three.
    for (auto [p, n] : {std::pair{p1, n1}, std::pair{p2, n2}, std::pair{p3, n3}}) {
        uAdler = Adler32(uAdler, p, n);
        uCrc = Crc32(uCrc, p, n);
    }
    return uAdler ^ uCrc;
}

}  // namespace Varn
