/*
 * Collects per-file-id lists of block checksums from memory, from local files or from every file
 * of a manifest, and serializes them into the block format that CFileIdChecksumTable parses.
 * BuildUnsigned lays out the header, the entry table, the checksums and a zeroed 128-byte
 * signature area. BuildSigned builds the same bytes and overwrites that area with an RSA PKCS #1
 * v1.5 SHA-1 signature over everything before it. Adding a list for an id that already has one
 * replaces the earlier list.
 */
#include "formats/CChecksumTableWriter.h"

#include <algorithm>
#include <fstream>

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "formats/CFileIdChecksumTable.h"
#include "formats/CManifestBin.h"
#include "formats/ContentChecksums.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace Varn {

CChecksumTableWriter::CChecksumTableWriter() = default;
CChecksumTableWriter::~CChecksumTableWriter() = default;

std::vector<uint32_t> CChecksumTableWriter::ChecksumsOf(const void* pData, size_t uSize) {
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    std::vector<uint32_t> checksums;
    // Content of 2.5 blocks yields three checksums, the last over half a block; zero bytes yield
    // an empty list, the same as an empty file in AddFile.
    for (size_t uAt = 0; uAt < uSize; uAt += cuChecksumBlockSize)
        checksums.push_back(BlockChecksum(p + uAt, std::min<size_t>(cuChecksumBlockSize, uSize - uAt)));
    return checksums;
}

void CChecksumTableWriter::SetChecksums(uint32_t uFileId, std::vector<uint32_t> checksums) {
    m_Checksums[uFileId] = std::move(checksums);
}

void CChecksumTableWriter::AddBytes(uint32_t uFileId, const void* pData, size_t uSize) {
    SetChecksums(uFileId, ChecksumsOf(pData, uSize));
}

void CChecksumTableWriter::AddFile(uint32_t uFileId, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::CRuntimeError("cannot read " + path);
    std::vector<uint32_t> checksums;
    std::vector<char> block(cuChecksumBlockSize);
    // A short final read sets eof and fail but still reports its bytes through gcount, so the
    // partial last block is counted before the loop ends.
    while (in) {
        in.read(block.data(), std::streamsize(block.size()));
        if (in.gcount() > 0) checksums.push_back(BlockChecksum(block.data(), size_t(in.gcount())));
    }
    // Leaving the loop without eof means a read error, not the end of the file.
    if (!in.eof()) throw common::CRuntimeError("cannot read " + path);
    SetChecksums(uFileId, std::move(checksums));
}

void CChecksumTableWriter::AddManifestFiles(const CManifestBin& manifest, const std::string& directory) {
    for (uint32_t u = 0; u < manifest.GetNodeCount(); ++u) {
        CManifestIterator it = manifest.GetIterator(u);
        // Directories and size-continuation nodes are skipped, so no list is recorded for their
        // ids here.
        if (!it.IsFile() || manifest.IsSizeContinuation(u)) continue;
        std::string path = it.FullPath();
        std::replace(path.begin(), path.end(), '\\', '/');
        AddFile(it.GetFileId(), directory + "/" + path);
    }
}

std::vector<uint8_t> CChecksumTableWriter::BuildUnsigned() const {
    uint64_t uFiles = m_uFileCount;
    uint64_t uChecksums = 0;
    for (const auto& [uFileId, checksums] : m_Checksums) {
        // The file count covers the highest id given, even when SetFileCount asked for fewer.
        uFiles = std::max<uint64_t>(uFiles, uint64_t(uFileId) + 1);
        uChecksums += checksums.size();
    }
    const uint64_t uTotal = cuChecksumTableHeaderSize + cuChecksumTableEntrySize * uFiles + 4 * uChecksums +
                            common::cuSizeofDigitalSignature;
    // Below 4 GiB, the file count, the checksum count and every running first index fit the 32-bit
    // fields they are cast to. For example, id 0 with 2 checksums and id 2 with 1 checksum give 3
    // files and 16 + 24 + 12 + 128 = 180 bytes.
    if (uTotal > 0xFFFFFFFFu) throw common::CRuntimeError("checksum table would exceed 4 GiB", common::cStaticText);

    common::CByteWriter block;
    for (uint64_t v : {uint64_t(cuChecksumTableMagic), uint64_t(cuChecksumTableVersion), uFiles, uChecksums})
        block.LE32(uint32_t(v));
    uint32_t uFirst = 0;
    // An id without a list gets count 0 but still the running index. uFirst advances by each
    // count, so the example's entries are (2,0), (0,2) and (1,2).
    for (uint64_t uFileId = 0; uFileId < uFiles; ++uFileId) {
        auto found = m_Checksums.find(uint32_t(uFileId));
        const uint32_t uCount = found == m_Checksums.end() ? 0 : uint32_t(found->second.size());
        block.LE32(uCount);
        block.LE32(uFirst);
        uFirst += uCount;
    }
    // std::map iterates in ascending id order, the same order in which uFirst was accumulated, so
    // each entry points at its own checksums.
    for (const auto& entry : m_Checksums)
        for (uint32_t uChecksum : entry.second) block.LE32(uChecksum);
    block.Bytes().resize(block.Bytes().size() + common::cuSizeofDigitalSignature, 0);
    return std::move(block.Bytes());
}

std::vector<uint8_t> CChecksumTableWriter::BuildSigned(const std::vector<uint8_t>& privateKeyDer) const {
    CryptoPP::RSA::PrivateKey key;
    try {
        CryptoPP::ByteQueue queue;
        queue.Put(privateKeyDer.data(), privateKeyDer.size());
        queue.MessageEnd();
        key.BERDecode(queue);
    } catch (const CryptoPP::Exception&) {
        throw common::CRuntimeError("the application key is not a DER-encoded RSA private key", common::cStaticText);
    }
    // The signature must fill exactly the 128 reserved bytes, and only a 1024-bit modulus produces
    // a signature of that size.
    if (key.GetModulus().BitCount() != cuApplicationKeyBits)
        throw common::CRuntimeError("the application key must be a 1024-bit RSA key", common::cStaticText);
    std::vector<uint8_t> block = BuildUnsigned();
    // The signature is written in place over the zeroed tail and covers the same span that
    // CFileIdChecksumTable::GetSignedPart returns for this block.
    const size_t uSigned = block.size() - common::cuSizeofDigitalSignature;
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(key);
    signer.SignMessage(rng, block.data(), uSigned, block.data() + uSigned);
    return block;
}

}  // namespace Varn
