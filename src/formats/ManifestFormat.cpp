/*
 * Computes the name hash, image checksum and name checks that the manifest reader and writer
 * share. ManifestNameHash lowers a name and feeds it to Lookup2Hash, which mixes 12-byte
 * little-endian words and then the tail. ManifestImageChecksum sums the image with the fingerprint
 * and checksum fields counted as zeros.
 */
#include "formats/ManifestFormat.h"


#include "core/RelativeName.h"
#include "formats/ContentChecksums.h"
#include "core/ByteIO.h"

namespace Varn {

namespace {

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) noexcept {
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

}  // namespace

uint32_t Lookup2Hash(const void* pData, size_t uSize, uint32_t uInitial) noexcept {
    const uint8_t* k = static_cast<const uint8_t*>(pData);
    uint32_t a = 0x9E3779B9;
    uint32_t b = 0x9E3779B9;
    uint32_t c = uInitial;
    size_t uLeft = uSize;
    // Each full 12 bytes are added as three little-endian words and mixed. A 14-byte name takes
    // one round here and leaves 2 bytes for the tail.
    for (; uLeft >= 12; uLeft -= 12, k += 12) {
        a += common::LoadLE32(k);
        b += common::LoadLE32(k + 4);
        c += common::LoadLE32(k + 8);
        Mix(a, b, c);
    }
    // The low byte of c is taken by the length; the last bytes fill a, b and
    // the upper three bytes of c.
    c += uint32_t(uSize);
    // Tail bytes 8 to 10 go into c at shifts 8, 16 and 24, above the length added just before.
    for (size_t i = 0; i < uLeft; ++i) {
        const uint32_t uByte = k[i];
        if (i < 4) a += uByte << (8 * i);
        else if (i < 8) b += uByte << (8 * (i - 4));
        else c += uByte << (8 * (i - 7));
    }
    Mix(a, b, c);
    return c;
}

uint32_t ManifestNameHash(std::string_view name) {
    std::string lower = LowerAscii(name);
    return Lookup2Hash(lower.data(), lower.size(), cuManifestHashInitial);
}

uint32_t ManifestImageChecksum(const uint8_t* pImage, size_t uSize) noexcept {
    constexpr size_t cuSealedAt = 4 * eManifestFingerprint;
    static const uint8_t s_Zeros[8] = {};
    // Bytes 0-47 are summed as they are, 8 zero bytes take the place of fields 12 and 13, and
    // summing resumes at byte 56. For this reason uSize must be at least 56.
    uint32_t uSum = Adler32(0, pImage, cuSealedAt);
    uSum = Adler32(uSum, s_Zeros, sizeof s_Zeros);
    return Adler32(uSum, pImage + cuManifestHeaderSize, uSize - cuManifestHeaderSize);
}

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

std::string CheckManifestNodeName(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name == "." || name == "..") return "name \"" + std::string(name) + "\" is a relative path component";
    for (unsigned char c : name) {
        if (c == '/' || c == '\\')
            return "name \"" + common::PrintableName(std::string(name)) + "\" contains a path separator";
        // Iterating as unsigned keeps bytes of 128 and above out of the control check, so
        // non-ASCII names pass.
        if (c < 0x20 || c == 0x7F)
            return "name \"" + common::PrintableName(std::string(name)) + "\" contains a control byte";
    }
    return "";
}

}  // namespace Varn
