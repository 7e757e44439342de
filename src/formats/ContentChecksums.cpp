#include "formats/ContentChecksums.h"

#include <libdeflate.h>

#include <initializer_list>
#include <utility>

// libdeflate's sums give zlib's results (the same definitions, started from
// the same value) at about five times zlib's speed, which matters because
// every byte installed or verified passes through them.
namespace Varn {

uint32_t Adler32(uint32_t uStart, const void* pData, size_t uSize) noexcept {
    if (pData == nullptr) return uStart;
    return libdeflate_adler32(uStart, pData, uSize);
}

uint32_t Crc32(uint32_t uStart, const void* pData, size_t uSize) noexcept {
    if (pData == nullptr) return uStart;
    return libdeflate_crc32(uStart, pData, uSize);
}

uint32_t BlockChecksum(const void* p1, size_t n1, const void* p2, size_t n2, const void* p3, size_t n3) noexcept {
    uint32_t uAdler = 0;
    uint32_t uCrc = 0;
    for (auto [p, n] : {std::pair{p1, n1}, std::pair{p2, n2}, std::pair{p3, n3}}) {
        uAdler = Adler32(uAdler, p, n);
        uCrc = Crc32(uCrc, p, n);
    }
    return uAdler ^ uCrc;
}

}  // namespace Varn
