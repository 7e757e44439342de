// Writing checksum blocks (operator side); layout in CFileIdChecksumTable.h.
//
// Each file id gets the block checksums of its content (ContentChecksums.h),
// or a list given outright; ids without content (directories, gaps, empty
// files) get none. The file count is one more than the highest id given, or
// more when set. Checksums are laid out in file id order. The block is signed
// with the application's RSA private key (DER, PKCS #8 as korvo-netd keygen
// writes keys; 1024 bits, so the signature fills its 128 bytes), or left
// with an all-zero signature.
//
// Throws common::CRuntimeError for an unreadable input file, a key that is
// not a 1024-bit RSA private key, and a table beyond 4 GiB. Thread-safety: an
// object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Varn {

class CManifestBin;

// Bits of an application key.
inline constexpr unsigned cuApplicationKeyBits = 1024;

class CChecksumTableWriter {
public:
    CChecksumTableWriter();
    virtual ~CChecksumTableWriter();

    // The checksums of uSize bytes of content, one per block.
    static std::vector<uint32_t> ChecksumsOf(const void* pData, size_t uSize);

    void SetChecksums(uint32_t uFileId, std::vector<uint32_t> checksums);
    void AddBytes(uint32_t uFileId, const void* pData, size_t uSize);
    void AddFile(uint32_t uFileId, const std::string& path);
    // Every file of the manifest, read from directory + "/" + its full path
    // ("\" read as "/").
    void AddManifestFiles(const CManifestBin& manifest, const std::string& directory);
    // At least uCount file ids (0 .. uCount - 1), even when the last have none.
    void SetFileCount(uint32_t uCount) noexcept { m_uFileCount = uCount; }

    std::vector<uint8_t> BuildUnsigned() const;
    std::vector<uint8_t> BuildSigned(const std::vector<uint8_t>& privateKeyDer) const;

private:
    std::map<uint32_t, std::vector<uint32_t>> m_Checksums;
    uint32_t m_uFileCount = 0;
};

}  // namespace Varn
