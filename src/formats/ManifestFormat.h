// The binary manifest: layout constants and the pieces its reader
// (CManifestBin) and writer (CManifestWriter) share.
//
// All integers are little-endian u32. From the start of the image:
//
//   header        14 fields (cuManifestHeaderSize bytes), indices below
//   node table    N nodes of 7 fields (cuManifestNodeSize bytes each):
//                   name offset   into the name block
//                   size          bits 0-30; bit 31 set: the size is
//                                 (this & 0x7FFFFFFF) + next node's size
//                                 field * 2^31, and the next node is a size
//                                 continuation, not part of the tree
//                   file id       used in content-server requests and in the
//                                 checksum block
//                   flags         cuManifestNode* bits
//                   parent        cuManifestNoParent for the root (node 0)
//                   next sibling  0 for none
//                   first child   0 for none
//   name block    header[eManifestNameBlockSize] bytes of zero-terminated names
//   hash table    B bucket heads, then N chain entries: a head is an index
//                 into the whole hash table or cuManifestEmptyBucket; a chain
//                 runs forward over consecutive entries, each a node index in
//                 bits 0-30, bit 31 marking the chain's last entry
//   trailing      M u32 (header[eManifestTrailingCount]), then anything up to
//                 header[eManifestTotalSize]; neither is read
//
// Header fields 1, 2, 4, 5 and 10 are not interpreted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Varn {

// On disk: header and node sizes.
inline constexpr size_t cuManifestHeaderFields = 14;
inline constexpr size_t cuManifestHeaderSize = 4 * cuManifestHeaderFields;
inline constexpr size_t cuManifestNodeFields = 7;
inline constexpr size_t cuManifestNodeSize = 4 * cuManifestNodeFields;

// On disk: indices of the header fields.
enum EManifestHeaderField : unsigned {
    eManifestFormatVersion = 0,  // 3 or 4
    eManifestNodeCount = 3,
    eManifestTotalSize = 6,
    eManifestNameBlockSize = 7,
    eManifestBucketCount = 8,  // a power of two
    eManifestTrailingCount = 9,
    eManifestFlags = 11,
    eManifestFingerprint = 12,
    eManifestChecksum = 13,  // Adler-32 from 0 over the image with fields 12 and 13 as zero
};

// On disk: indices of the fields of a node.
enum EManifestNodeField : unsigned {
    eManifestNodeNameOffset = 0,
    eManifestNodeSize = 1,
    eManifestNodeFileId = 2,
    eManifestNodeFlags = 3,
    eManifestNodeParent = 4,
    eManifestNodeNextSibling = 5,
    eManifestNodeFirstChild = 6,
};

// On disk: format versions read, and the one written.
inline constexpr uint32_t cuManifestOldFormatVersion = 3;
inline constexpr uint32_t cuManifestFormatVersion = 4;

// On disk: special values.
inline constexpr uint32_t cuManifestNoParent = 0xFFFFFFFF;
inline constexpr uint32_t cuManifestSizeContinues = 0x80000000;
inline constexpr uint32_t cuManifestEmptyBucket = 0xFFFFFFFF;
inline constexpr uint32_t cuManifestChainEnd = 0x80000000;

// On disk: manifest flag (header field 11): delete the whole local depot
// directory before installing a different version.
inline constexpr uint32_t cuManifestDeleteDepotOnVersionChange = 1u << 1;

// On disk: node flag bits.
inline constexpr uint32_t cuManifestNodeIsFile = 1u << 14;     // clear: a directory
inline constexpr uint32_t cuManifestNodeEncrypted = 1u << 8;   // content is encrypted
inline constexpr uint32_t cuManifestNodePreserved = 1u << 0;   // never purged, never checked or replaced
inline constexpr uint32_t cuManifestNodeBackedUp = 1u << 6;    // never checked or replaced; copied before purge
inline constexpr uint32_t cuManifestNodeReadOnly = 1u << 9;    // installed read-only
inline constexpr uint32_t cuManifestNodeHidden = 1u << 10;     // installed hidden
// This network's own bit: the file is a program, installed with execute
// permission (0755, or 0555 when read-only) where the file system has one. A
// publisher that never sets it gives every file 0644 (0444).
inline constexpr uint32_t cuManifestNodeExecutable = 1u << 20;

// Initial value of the name hash.
inline constexpr uint32_t cuManifestHashInitial = 1;

// Bob Jenkins' lookup2 hash (12-byte rounds, golden ratio 0x9E3779B9) of the
// bytes, started from uInitial.
uint32_t Lookup2Hash(const void* pData, size_t uSize, uint32_t uInitial) noexcept;

// The hash of a node name for the bucket choice: lookup2 from
// cuManifestHashInitial over the name lower-cased (ASCII A-Z only).
uint32_t ManifestNameHash(std::string_view name);

// The checksum field's value for an image of uSize bytes: Adler-32 from 0
// with the fingerprint and checksum fields counted as zero. uSize must be at
// least cuManifestHeaderSize.
uint32_t ManifestImageChecksum(const uint8_t* pImage, size_t uSize) noexcept;

// ASCII A-Z to a-z; other bytes unchanged.
std::string LowerAscii(std::string_view text);

// Why a node name cannot name a file or directory ("" when it can): empty,
// "." or "..", a "/" or "\" in it, or a control byte (below 0x20, or 0x7F).
// Such names would let a manifest write outside the directory it installs to.
std::string CheckManifestNodeName(std::string_view name);

}  // namespace Varn
