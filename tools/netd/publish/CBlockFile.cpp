/*
 * Open checks the header against the content file's size, ReadOffsets loads and checks a slice of
 * the offset table, and Read fetches the byte ranges those offsets name. Read remembers where the
 * stream stands so back-to-back reads skip the seek, and forgets it after a failed read. Every
 * check returns false instead of throwing.
 */
#include "publish/CBlockFile.h"

#include <algorithm>
#include <cstring>

#include "core/ByteIO.h"
#include "publish/CBlockCompressor.h"

namespace netd {

namespace {
constexpr uint64_t cu64BlockSize = CBlockCompressor::cuBlockSize;
// Offsets read at once when checking a range.
constexpr uint32_t cuOffsetsPerRead = 64;
}  // namespace

// Rounds up: 0 bytes is 0 blocks, 32768 is 1, 32769 is 2.
uint32_t BlockCountOf(uint64_t u64Size) {
    // A file of 2^47 bytes or more has more blocks than a u32 counts; the
    // callers never get there (a stored file's reply counts blocks in a u32).
    return static_cast<uint32_t>(std::min<uint64_t>((u64Size + cu64BlockSize - 1) / cu64BlockSize, 0xFFFFFFFFu));
}

bool CBlockFile::Open(const std::string& path, uint64_t u64ContentSize, std::string* pWhy) {
    pWhy->clear();
    // Unbuffered: every read goes straight into the caller's buffer.
    m_File.rdbuf()->pubsetbuf(nullptr, 0);
    m_File.open(path, std::ios::binary);
    // A file that cannot be opened returns with *pWhy still empty, which tells the caller the
    // block file is absent rather than damaged.
    if (!m_File) return false;
    uint8_t header[cuBlockFileHeaderSize];
    if (!m_File.seekg(0, std::ios::end)) {
        *pWhy = "cannot be read";
        return false;
    }
    m_u64FileSize = static_cast<uint64_t>(m_File.tellg());
    if (m_u64FileSize < sizeof header || !Read(0, header, sizeof header)) {
        *pWhy = "shorter than its header";
        return false;
    }
    common::CByteReader in(header, sizeof header);
    const uint8_t* pMagic = nullptr;
    uint32_t uVersion = 0, uBlockSize = 0, uReserved = 0;
    uint64_t u64Size = 0;
    in.ReadBytes(4, pMagic);
    in.ReadLE32(uVersion);
    in.ReadLE32(uBlockSize);
    in.ReadLE32(m_uLevel);
    in.ReadLE64(u64Size);
    in.ReadLE32(m_uCount);
    in.ReadLE32(uReserved);
    // The checks run in order and only the first failure sets *pWhy; an empty *pWhy at the end
    // means every field matched.
    if (std::memcmp(pMagic, cBlockFileMagic, 4) != 0) *pWhy = "not a block file";
    else if (uVersion != cuBlockFileVersion) *pWhy = "format version " + std::to_string(uVersion);
    else if (uBlockSize != cu64BlockSize) *pWhy = "block size " + std::to_string(uBlockSize);
    else if (m_uLevel > 9) *pWhy = "level " + std::to_string(m_uLevel);
    else if (u64Size != u64ContentSize) *pWhy = "made from a file of another size";
    else if (m_uCount != BlockCountOf(u64Size)) *pWhy = "wrong block count";
    else if (cuBlockFileHeaderSize + BlockFileTableSize(m_uCount) > m_u64FileSize) *pWhy = "shorter than its table";
    m_u64ContentSize = u64ContentSize;
    return pWhy->empty();
}

bool CBlockFile::ReadOffsets(uint32_t uFirst, uint32_t uCount, uint64_t* pu64Offsets) {
    // Written as a subtraction so uFirst + uCount cannot overflow; uFirst == Count() with uCount 0
    // still reads the single end offset.
    if (uFirst > m_uCount || uCount > m_uCount - uFirst) return false;
    const uint64_t u64DataStart = cuBlockFileHeaderSize + BlockFileTableSize(m_uCount);
    uint8_t words[8 * cuOffsetsPerRead];
    // Reads the uCount + 1 words in chunks of at most 64, e.g. uCount 100 reads 64 then 37.
    for (uint32_t uDone = 0; uDone <= uCount;) {
        const uint32_t uNow = std::min(cuOffsetsPerRead, uCount + 1 - uDone);
        if (!Read(cuBlockFileHeaderSize + 8 * (uint64_t(uFirst) + uDone), words, 8 * size_t(uNow))) return false;
        for (uint32_t u = 0; u < uNow; ++u) pu64Offsets[uDone + u] = common::LoadLE64(&words[8 * u]);
        uDone += uNow;
    }
    if (pu64Offsets[0] < u64DataStart) return false;
    for (uint32_t u = 0; u < uCount; ++u) {
        const uint64_t u64At = pu64Offsets[u], u64End = pu64Offsets[u + 1];
        // The last block may be short: with 40000 content bytes block 1 holds 40000 - 32768 = 7232
        // raw bytes, so its stream may be at most Bound(7232).
        const uint64_t u64Raw = std::min(cu64BlockSize, m_u64ContentSize - (uint64_t(uFirst) + u) * cu64BlockSize);
        if (u64End <= u64At || u64End > m_u64FileSize || u64End - u64At > CBlockCompressor::Bound(size_t(u64Raw)))
            return false;
    }
    return true;
}

bool CBlockFile::Read(uint64_t u64Offset, uint8_t* pOut, size_t uSize) {
    if (u64Offset > m_u64FileSize || uSize > m_u64FileSize - u64Offset) return false;
    // Blocks are mostly read one run after the other: no seek then.
    if (u64Offset != m_u64Position) {
        m_File.clear();
        if (!m_File.seekg(static_cast<std::streamoff>(u64Offset))) return false;
    }
    // Cleared before reading so a failed or short read forces a seek on the next call.
    m_u64Position = UINT64_MAX;
    if (!m_File.read(reinterpret_cast<char*>(pOut), static_cast<std::streamsize>(uSize))) return false;
    m_u64Position = u64Offset + uSize;
    return true;
}

}  // namespace netd
