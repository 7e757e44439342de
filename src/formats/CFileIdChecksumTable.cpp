/*
 * Parses a checksum block in place. The constructor validates the header, the counts and every
 * entry once; after that, lookups read little-endian values straight from the caller's bytes
 * without further bounds checks. Entry is the single id check behind the lookups. Matches is the
 * core comparison and pulls content through a read callback block by block; MatchesBytes and
 * MatchesFile only supply that callback.
 */
#include "formats/CFileIdChecksumTable.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include "formats/ContentChecksums.h"
#include "core/ByteIO.h"

namespace Varn {

CFileIdChecksumTable::CFileIdChecksumTable(const uint8_t* pBlock, size_t uSize) : m_uBlockSize(uSize), m_pu8Block(pBlock) {
    if (pBlock != nullptr && uSize == 0)
        throw common::CRuntimeError("CMallocedBlock(): constructed with zero size block", common::cStaticText);
    // A null block is read as empty, so its header reads fail and it is reported as a corrupt
    // table rather than dereferenced.
    common::CByteReader reader(pBlock, pBlock == nullptr ? 0 : uSize);
    uint32_t uMagic = 0;
    uint32_t uVersion = 0;
    if (!reader.ReadLE32(uMagic) || !reader.ReadLE32(uVersion) || !reader.ReadLE32(m_uFileCount) ||
        !reader.ReadLE32(m_uChecksumCount) || uMagic != cuChecksumTableMagic || uVersion != cuChecksumTableVersion)
        throw CCorruptSerializedVersionException();
    m_pu8Header = pBlock;
    // The counts are widened to 64 bits so that a huge file or checksum count cannot wrap the size
    // check into passing.
    const uint64_t uEntries = uint64_t(m_uFileCount) * cuChecksumTableEntrySize;
    const uint64_t uChecksums = uint64_t(m_uChecksumCount) * 4;
    if (uEntries + uChecksums + common::cuSizeofDigitalSignature > reader.Remaining())
        throw CCorruptSerializedVersionException();
    reader.ReadBytes(size_t(uEntries), m_pu8Entries);
    reader.ReadBytes(size_t(uChecksums), m_pu8Checksums);
    reader.ReadBytes(common::cuSizeofDigitalSignature, m_pu8Signature);
    // An entry with count 0 may hold any first index, because nothing is read through it. Other
    // entries are checked in 64 bits so that first + count cannot wrap.
    for (uint32_t u = 0; u < m_uFileCount; ++u) {
        const uint64_t uCount = common::LoadLE32(m_pu8Entries + size_t(u) * cuChecksumTableEntrySize);
        const uint64_t uFirst = common::LoadLE32(m_pu8Entries + size_t(u) * cuChecksumTableEntrySize + 4);
        if (uCount != 0 && uFirst + uCount > m_uChecksumCount) throw CCorruptSerializedVersionException();
    }
}

CFileIdChecksumTable::~CFileIdChecksumTable() = default;

uint32_t CFileIdChecksumTable::Checksum(uint32_t uIndex) const noexcept {
    return common::LoadLE32(m_pu8Checksums + 4 * size_t(uIndex));
}

std::pair<uint32_t, uint32_t> CFileIdChecksumTable::Entry(uint32_t uFileId) const {
    if (uFileId >= m_uFileCount) throw common::CRuntimeError("FileId out of range", common::cStaticText);
    const uint8_t* p = m_pu8Entries + size_t(uFileId) * cuChecksumTableEntrySize;
    return {common::LoadLE32(p), common::LoadLE32(p + 4)};
}

uint32_t CFileIdChecksumTable::GetChecksumCountOf(uint32_t uFileId) const { return Entry(uFileId).first; }

void CFileIdChecksumTable::GetChecksums(uint32_t uFileId, std::vector<uint32_t>& checksums) const {
    const auto [uCount, uFirst] = Entry(uFileId);
    if (uCount == 0) throw common::CRuntimeError("FileId does not exist in checksum table", common::cStaticText);
    for (uint32_t u = 0; u < uCount; ++u) checksums.push_back(Checksum(uFirst + u));
}

bool CFileIdChecksumTable::Matches(uint32_t uFileId, uint64_t uManifestSize, uint64_t uActualSize,
                                   const CReadBlock& read) const {
    // Entry runs first, so an unknown id throws even when the sizes differ.
    const auto [uCount, uFirst] = Entry(uFileId);
    if (uActualSize != uManifestSize) return false;
    // The count rounds up, so a file of 2.5 blocks needs 3 checksums; any checksums beyond that in
    // the table are ignored.
    const uint64_t uBlocks = (uManifestSize + cuChecksumBlockSize - 1) / cuChecksumBlockSize;
    // An empty file needs no checksum, and a table has none to give it.
    if (uBlocks == 0) return true;
    if (uCount == 0) throw common::CRuntimeError("FileId does not exist in checksum table", common::cStaticText);
    if (uCount < uBlocks) return false;
    // One block-sized heap buffer is reused for every block. n is the full block size except for a
    // shorter last block.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[cuChecksumBlockSize]);
    for (uint64_t uBlock = 0; uBlock < uBlocks; ++uBlock) {
        const size_t n = size_t(std::min<uint64_t>(cuChecksumBlockSize, uManifestSize - uBlock * cuChecksumBlockSize));
        // The comparison stops at the first failed read or mismatching block, so later content is
        // never read.
        if (!read(buffer.get(), n)) return false;
        if (BlockChecksum(buffer.get(), n) != Checksum(uFirst + uint32_t(uBlock))) return false;
    }
    return true;
}

bool CFileIdChecksumTable::MatchesBytes(uint32_t uFileId, uint64_t uManifestSize, const uint8_t* pData,
                                        size_t uSize) const {
    size_t uAt = 0;
    // Matches calls read only when uSize equals uManifestSize and never asks for more than that in
    // total, so the copies stay inside pData.
    return Matches(uFileId, uManifestSize, uSize, [&](uint8_t* pBuffer, size_t n) {
        std::copy(pData + uAt, pData + uAt + n, pBuffer);
        uAt += n;
        return true;
    });
}

bool CFileIdChecksumTable::MatchesFile(uint32_t uFileId, uint64_t uManifestSize, const std::string& path) const {
    // Opening at the end lets tellg give the file size before the stream seeks back to read from
    // the start.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        Entry(uFileId);  // an unknown id is an error even for a missing file
        return false;
    }
    const std::streamoff size = in.tellg();
    in.seekg(0);
    // A failed tellg or seek counts as a non-match, not as an error.
    if (size < 0 || !in) return false;
    return Matches(uFileId, uManifestSize, uint64_t(size), [&in](uint8_t* pBuffer, size_t n) {
        return bool(in.read(reinterpret_cast<char*>(pBuffer), std::streamsize(n)));
    });
}

}  // namespace Varn
