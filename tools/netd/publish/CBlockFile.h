// The precompressed blocks of one stored depot file (files/<id>.blocks beside
// files/<id>), written by depot publish and read by the content servers, so
// that a file-blocks reply carries stored zlib streams instead of compressing
// while it is served.
//
// Layout (little-endian, on disk):
//   offset 0   u8[4]  magic "KVBK"
//          4   u32    format version (1)
//          8   u32    bytes of file content per block (32768)
//         12   u32    zlib level the streams were made at
//         16   u64    size of the file the blocks were made from
//         24   u32    block count N = size / 32768 rounded up
//         28   u32    reserved, 0
//         32   u64    offsets[N + 1]: block i is bytes offsets[i] to
//                     offsets[i + 1] of this file, offsets[N] its end
//   then the blocks back to back, each one complete zlib stream of its 32768
//   bytes of the file (the last block: what is left), exactly the bytes a
//   type-1 file-blocks reply carries. A block that does not shrink is still
//   stored as the stream zlib made of it.
//
// CBlockFile reads one such file for one reply. Nothing in it is trusted:
// the header must describe the file it sits beside, and every offset read is
// checked (ascending, inside the file, each stream 1 to Bound(its block)
// bytes) before a byte of the stream is used. The content of a stream is not
// checked here: a damaged stream still fails the client's checksum.
//
// Not thread-safe (one reader per reply). Reads never throw; a file that
// cannot be read counts as damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace netd {

inline constexpr const char* cszBlockFileSuffix = ".blocks";

// The header fields (written at the offsets above).
inline constexpr uint8_t cBlockFileMagic[4] = {'K', 'V', 'B', 'K'};
inline constexpr uint32_t cuBlockFileVersion = 1;
inline constexpr size_t cuBlockFileHeaderSize = 32;

// Bytes of the offset table of a file of uCount blocks (u64 each, one more
// than there are blocks).
inline constexpr uint64_t BlockFileTableSize(uint32_t uCount) { return 8 * (uint64_t(uCount) + 1); }
// Blocks of a file of u64Size bytes.
uint32_t BlockCountOf(uint64_t u64Size);

class CBlockFile {
public:
    CBlockFile() = default;
    CBlockFile(const CBlockFile&) = delete;
    CBlockFile& operator=(const CBlockFile&) = delete;

    // Opens path and checks its header against u64ContentSize, the size of
    // the file it was made from. False when it is missing (*pWhy empty) or
    // does not fit (*pWhy says why).
    bool Open(const std::string& path, uint64_t u64ContentSize, std::string* pWhy);

    uint32_t Level() const noexcept { return m_uLevel; }
    uint32_t Count() const noexcept { return m_uCount; }

    // Reads the offsets of blocks uFirst to uFirst + uCount (uCount + 1
    // values, uFirst + uCount <= Count()) and checks them; false when they
    // are damaged or cannot be read.
    bool ReadOffsets(uint32_t uFirst, uint32_t uCount, uint64_t* pu64Offsets);
    // Reads uSize bytes at u64Offset (checked by ReadOffsets); false when
    // fewer are there.
    bool Read(uint64_t u64Offset, uint8_t* pOut, size_t uSize);

private:
    std::ifstream m_File;
    uint64_t m_u64ContentSize = 0;
    uint64_t m_u64FileSize = 0;
    uint64_t m_u64Position = UINT64_MAX;  // where the next read starts without a seek
    uint32_t m_uCount = 0;
    uint32_t m_uLevel = 0;
};

}  // namespace netd
