// The table of a checksum block: per file id, one checksum per
// cuChecksumBlockSize bytes of the file (see ContentChecksums.h).
//
// Serialized block, little-endian:
//   u32  magic cuChecksumTableMagic (bytes 21 37 89 14)
//   u32  format version, cuChecksumTableVersion
//   u32  file count F (file ids 0 .. F-1)
//   u32  checksum count C
//   F x  u32 number of checksums, u32 index of the first one
//   C x  u32 checksum
//   cuSizeofDigitalSignature bytes of RSA signature over everything before
//        it; all zero when the block is not signed
//
// The table does not own the block; it must outlive the table. The
// constructor checks that the block holds everything the counts announce and
// that every file's checksums lie inside the checksum list, so lookups never
// leave the block. Thread-safety: immutable, any number of readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/CRuntimeError.h"

namespace common {

// On disk: bytes of the signature that ends a checksum block.
inline constexpr uint32_t cuSizeofDigitalSignature = 128;

}  // namespace common

namespace Varn {

// On disk: the block's magic number and format version.
inline constexpr uint32_t cuChecksumTableMagic = 0x14893721;
inline constexpr uint32_t cuChecksumTableVersion = 1;
// On disk: bytes of the fixed header and of one file entry.
inline constexpr size_t cuChecksumTableHeaderSize = 16;
inline constexpr size_t cuChecksumTableEntrySize = 8;

class CFileIdChecksumTable {
public:
    class CException : public common::CRuntimeError {
    public:
        explicit CException(const char* staticText) noexcept : CRuntimeError(staticText, common::cStaticText) {}
        KORVO_CLONEABLE(CException)
    };

    // Throws common::CRuntimeError "CMallocedBlock(): constructed with zero
    // size block" for a non-null block of size 0, and
    // CCorruptSerializedVersionException for a wrong magic or version, a
    // block too short for its counts and signature, or a file whose
    // checksums lie outside the list. A block longer than its counts and
    // signature is accepted (CCacheFileFixedChecksum reports it).
    CFileIdChecksumTable(const uint8_t* pBlock, size_t uSize);
    virtual ~CFileIdChecksumTable();

    uint32_t GetFileCount() const noexcept { return m_uFileCount; }
    uint32_t GetChecksumCount() const noexcept { return m_uChecksumCount; }
    size_t GetBlockSize() const noexcept { return m_uBlockSize; }

    // The cuSizeofDigitalSignature bytes after the checksums.
    const uint8_t* GetSignature() const noexcept { return m_pu8Signature; }
    // Everything the signature covers: the block less its last
    // cuSizeofDigitalSignature bytes.
    const uint8_t* GetSignedPart() const noexcept { return m_pu8Block; }
    size_t GetSignedPartSize() const noexcept { return m_uBlockSize - common::cuSizeofDigitalSignature; }

    // Appends the file's checksums, in block order. Throws common::
    // CRuntimeError "FileId out of range" (uFileId not below the file count)
    // or "FileId does not exist in checksum table" (no checksums).
    void GetChecksums(uint32_t uFileId, std::vector<uint32_t>& checksums) const;
    // Number of checksums of a file id (0 for a directory, an absent or an
    // empty file); "FileId out of range" as above.
    uint32_t GetChecksumCountOf(uint32_t uFileId) const;

    // Fills the buffer with the next n bytes of the content; false when it
    // cannot.
    using CReadBlock = std::function<bool(uint8_t* pBuffer, size_t n)>;
    // Whether content of uActualSize bytes, read block by block, is the file
    // id's content of uManifestSize bytes: the sizes agree and every block's
    // checksum is the table's. An empty file with no checksums matches; a list
    // shorter than the block count does not. Throws "FileId out of range",
    // and "FileId does not exist in checksum table" for a non-empty file
    // without checksums; read may throw.
    bool Matches(uint32_t uFileId, uint64_t uManifestSize, uint64_t uActualSize, const CReadBlock& read) const;
    // The same for bytes in memory.
    bool MatchesBytes(uint32_t uFileId, uint64_t uManifestSize, const uint8_t* pData, size_t uSize) const;
    // The same for a local file; a file that cannot be read does not match.
    bool MatchesFile(uint32_t uFileId, uint64_t uManifestSize, const std::string& path) const;

private:
    uint32_t Checksum(uint32_t uIndex) const noexcept;
    // Checks the id and returns the file's (count, first index).
    std::pair<uint32_t, uint32_t> Entry(uint32_t uFileId) const;

    uint32_t m_uFileCount = 0;
    uint32_t m_uChecksumCount = 0;
    size_t m_uBlockSize = 0;
    const uint8_t* m_pu8Block = nullptr;
    const uint8_t* m_pu8Header = nullptr;
    const uint8_t* m_pu8Entries = nullptr;
    const uint8_t* m_pu8Checksums = nullptr;
    const uint8_t* m_pu8Signature = nullptr;
};

// "Serialized FileIdChecksumTable is corrupt"
class CCorruptSerializedVersionException : public CFileIdChecksumTable::CException {
public:
    CCorruptSerializedVersionException() noexcept : CException("Serialized FileIdChecksumTable is corrupt") {}
    KORVO_CLONEABLE(CCorruptSerializedVersionException)
};

}  // namespace Varn
