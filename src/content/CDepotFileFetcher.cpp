/*
 * Downloads depot files over a content session into an install directory or into memory, checking
 * every checksum-sized block against the signed table. Fetch resumes through a part file.
 * MarkGoodBlocks keeps blocks that already match; runs of bad blocks, up to one piece, are fetched
 * into the piece buffer, checked by CheckDelivered during the session read and written at their
 * offset. The part is then truncated, synced and renamed over the target. LoadChecksums must come
 * first, since the later steps index m_Checksums.
 */
#include "content/CDepotFileFetcher.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "content/CBlockingSession.h"
#include "content/CCacheFileFixedChecksum.h"
#include "content/CFileIdChecksumTable.h"
#include "content/CManifestBin.h"
#include "content/ContentChecksums.h"
#include "content/ContentServerExceptions.h"
#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "discovery/CellSelection.h"
#include "platform/FileSystem.h"
#include "platform/InstallDirectory.h"

namespace Varn {

namespace {

using CSClient::cuCompressionBlkSize;

constexpr uint32_t cuBlocksPerPiece = cuPieceSize / cuCompressionBlkSize;
static_assert(cuPieceSize % cuCompressionBlkSize == 0, "a piece is whole blocks");

// Rounds up: with block size B, 0 bytes give no blocks, 1 byte or B bytes give 1, and B+1 bytes
// give 2.
uint64_t BlocksOf(uint64_t uSize) { return (uSize + cuChecksumBlockSize - 1) / cuChecksumBlockSize; }

}  // namespace

// Not-a-regular-file has no errno meaning, so it is sent as text with no error kind. Any other
// code is put into errno before an errno-kind exception is thrown.
void ThrowDepotFileError(const std::string& message, int error) {
    if (error == platform::ciNotARegularFile)
        throw common::CErrorCodeException(message + ": " + platform::RegularFileErrorText(error),
                                          common::eErrorKindNone, 0);
    errno = error;
    throw common::CErrorCodeException(message, common::eErrorKindErrno, 0);
}

void OpenDepotVersion(CSClient::CBlockingSession& session, const std::string& authTicketText, uint32_t uAppId,
                      uint32_t uVersion, const std::string& publicKeyHex, const char* pszClientText,
                      std::unique_ptr<CManifestBin>& manifest, std::unique_ptr<CCacheFileFixedChecksum>& checksums) {
    const uint32_t uCellId = GetCellId(ci64CellIdMaxAgeUs, nullptr);
    uint32_t uFingerprint = 0;
    // Connect reports the fingerprint the server expects, against which the manifest read next is
    // compared; a mismatch is only reported and the manifest is kept.
    session.Connect(authTicketText, uCellId, uAppId, uVersion, &uFingerprint, nullptr, pszClientText);
    common::CMallocedBlock block;
    session.ReadManifest(block);
    manifest = std::make_unique<CManifestBin>(block.Get(), block.Size());
    if (manifest->GetFingerPrint() != uFingerprint)
        common::DebugAssert("pManifest->GetFingerPrint() == uManifestFingerprint", "CDepotFileFetcher", __LINE__);
    common::CMallocedBlock checksumBlock;
    session.ReadChecksums(checksumBlock);
    checksums = std::make_unique<CCacheFileFixedChecksum>(checksumBlock, publicKeyHex, uVersion);
}

CDepotFileFetcher::CDepotFileFetcher(CSClient::CBlockingSession& session, const CFileIdChecksumTable& table)
    : m_Session(session), m_Table(table), m_Buffer(cuPieceSize) {}

CDepotFileFetcher::~CDepotFileFetcher() = default;

void CDepotFileFetcher::LoadChecksums(uint32_t uFileId, uint64_t uBlocks) {
    m_Checksums.clear();
    if (uBlocks == 0) return;  // an empty file has no checksums and needs none
    m_Table.GetChecksums(uFileId, m_Checksums);
    // Extra checksums are tolerated; with too few, block indexing would run past the list, so that
    // case is refused.
    if (m_Checksums.size() < uBlocks)
        throw common::CRuntimeError("The checksum table holds %zu checksums for the %llu blocks of file id %u",
                                    m_Checksums.size(), static_cast<unsigned long long>(uBlocks), uFileId);
}

bool CDepotFileFetcher::FileMatches(const platform::CInstallDirectory& directory, const std::string& name,
                                    uint32_t uFileId, uint64_t uSize) {
    platform::CEntryStatus status;
    // Anything that is not a plain file, or cannot be examined, counts as not matching.
    if (directory.Status(name, status) != 0 || status.eKind != platform::EEntryKind::eFile) return false;
    if (status.uSize != uSize) return false;
    const uint64_t uBlocks = BlocksOf(uSize);
    LoadChecksums(uFileId, uBlocks);
    int error = 0;
    std::unique_ptr<std::FILE, CFileCloser> file(directory.OpenRegularFile(name, error));
    if (!file) return false;
    for (uint64_t uBlock = 0; uBlock < uBlocks; ++uBlock) {
        // The last block may be short: with B of 4, a 10-byte file reads 4, 4, then 2 bytes.
        const size_t n = size_t(std::min<uint64_t>(cuChecksumBlockSize, uSize - uBlock * cuChecksumBlockSize));
        if (std::fread(m_Buffer.Get(), 1, n, file.get()) != n) return false;
        if (BlockChecksum(m_Buffer.Get(), n) != m_Checksums[uBlock]) return false;
    }
    return true;
}

void CDepotFileFetcher::MarkGoodBlocks(const platform::CInstallFile& part, uint64_t uPartSize, uint64_t uSize) {
    // A short table gives an empty list, so every block counts as bad; LoadChecksums normally
    // refuses that case first.
    const uint64_t uBlocks = m_Checksums.size() < BlocksOf(uSize) ? 0 : BlocksOf(uSize);
    m_GoodBlocks.assign(size_t(uBlocks), false);
    for (uint64_t uBlock = 0; uBlock < uBlocks; ++uBlock) {
        const uint64_t uOffset = uBlock * cuChecksumBlockSize;
        const size_t n = size_t(std::min<uint64_t>(cuChecksumBlockSize, uSize - uOffset));
        // Blocks past the end of the part, or after a failed read, stay false and are downloaded.
        if (uOffset + n > uPartSize) break;
        size_t uRead = 0;
        if (part.ReadAt(uOffset, m_Buffer.Get(), n, uRead) != 0 || uRead != n) break;
        // A matching block needs no download: if an interrupted run wrote blocks 0 to 4 correctly,
        // Fetch resumes at block 5.
        m_GoodBlocks[size_t(uBlock)] = BlockChecksum(m_Buffer.Get(), n) == m_Checksums[size_t(uBlock)];
    }
}

// Called back from ReadFileBlocks with the byte count received. A short delivery, or any block
// whose checksum differs, is recorded in m_LastRejection and thrown as a CServerProtocolException.
void CDepotFileFetcher::CheckDelivered(uint32_t uFileId, uint64_t uFirstBlock, const uint8_t* p, uint32_t uLength,
                                       uint32_t uDelivered) {
    std::string rejection;
    if (uDelivered != uLength) {
        rejection = std::to_string(uDelivered) + " of the " + std::to_string(uLength) + " bytes of file id " +
                    std::to_string(uFileId) + " from block " + std::to_string(uFirstBlock) + " arrived";
    } else {
        for (uint32_t uAt = 0; uAt < uLength; uAt += cuChecksumBlockSize) {
            // uFirstBlock counts checksum blocks, so an offset of two blocks' bytes into a piece
            // starting at block 7 is block 9.
            const uint64_t uBlock = uFirstBlock + uAt / cuChecksumBlockSize;
            const uint32_t n = std::min(cuChecksumBlockSize, uLength - uAt);
            if (BlockChecksum(p + uAt, n) == m_Checksums[size_t(uBlock)]) continue;
            rejection = "block " + std::to_string(uBlock) + " of file id " + std::to_string(uFileId) +
                        " does not match its signed checksum";
            break;
        }
    }
    if (rejection.empty()) return;
    m_LastRejection = rejection;
    throw CSClient::CServerProtocolException(rejection);
}

void CDepotFileFetcher::FetchPiece(uint32_t uFileId, uint64_t uFirstBlock, uint8_t* p, uint32_t uLength) {
    // The check captures one pointer, so the std::function holds it without
    // allocating; the buffer list is the object's own, reused.
    struct CPiece {
        CDepotFileFetcher* pThis;
        uint32_t uFileId;
        uint64_t uFirstBlock;
        uint8_t* p;
        uint32_t uLength;
    } piece{this, uFileId, uFirstBlock, p, uLength};
    m_Buffers.assign(1, CSClient::CRecvBuf{p, uLength});
    // Cleared so that a rejection from an earlier piece is not blamed on this one.
    m_LastRejection.clear();
    uint32_t uDelivered = 0;
    try {
        m_Session.ReadFileBlocks(
            uFileId, uint32_t(uFirstBlock), m_Buffers, uDelivered, nullptr, [&piece](uint32_t uGot) {
                piece.pThis->CheckDelivered(piece.uFileId, piece.uFirstBlock, piece.p, piece.uLength, uGot);
            });
    } catch (const CNoContentServerAvailableException& e) {
        // When a server was dropped for bad data, the reason is appended; otherwise the original
        // exception goes on unchanged.
        if (m_LastRejection.empty()) throw;
        throw CNoContentServerAvailableException(std::string(e.what()) + "; a server was dropped because " +
                                                 m_LastRejection);
    }
}

uint64_t CDepotFileFetcher::Fetch(platform::CInstallDirectory& directory, const std::string& name,
                                  const std::string& displayPath, uint32_t uFileId, uint64_t uSize,
                                  const Progress& progress) {
    const uint64_t uBlocks = BlocksOf(uSize);
    LoadChecksums(uFileId, uBlocks);

    // A part file of an earlier run keeps its good blocks; anything else at
    // its name (a link, a directory) is cleared away first.
    const std::string partName = name + cszPartSuffix;
    platform::CInstallFile part;
    int error = directory.OpenFile(partName, platform::CInstallDirectory::EOpen::eOpenOrCreate, part);
    // Something other than a regular file stands at the part name, so it is removed and the open
    // is tried once more.
    if (error == ELOOP || error == EISDIR || error == platform::ciNotARegularFile) {
        directory.RemoveTree(partName);
        error = directory.OpenFile(partName, platform::CInstallDirectory::EOpen::eOpenOrCreate, part);
    }
    if (error != 0) ThrowDepotFileError("Could not open file " + displayPath + cszPartSuffix, error);
    uint64_t uPartSize = 0;
    if ((error = part.Size(uPartSize)) != 0)
        ThrowDepotFileError("Could not read file " + displayPath + cszPartSuffix, error);
    MarkGoodBlocks(part, uPartSize, uSize);

    uint64_t uFetched = 0;
    for (uint64_t uBlock = 0; uBlock < uBlocks;) {
        if (m_GoodBlocks[size_t(uBlock)]) {
            ++uBlock;
            continue;
        }
        uint64_t uRun = 1;
        while (uRun < cuBlocksPerPiece && uBlock + uRun < uBlocks && !m_GoodBlocks[size_t(uBlock + uRun)]) ++uRun;
        const uint64_t uOffset = uBlock * cuChecksumBlockSize;
        // The last run is cut at the file's end, so the final piece may be shorter than its
        // blocks.
        const uint32_t uLength = uint32_t(std::min<uint64_t>(uRun * cuChecksumBlockSize, uSize - uOffset));
        FetchPiece(uFileId, uBlock, m_Buffer.Get(), uLength);
        if ((error = part.WriteAt(uOffset, m_Buffer.Get(), uLength)) != 0)
            ThrowDepotFileError("Failed to write " + std::to_string(uLength) + " bytes in ReadFileFromServer", error);
        uFetched += uLength;
        if (progress) progress(uLength);
        uBlock += uRun;
    }
    // A longer part left by an earlier, bigger file is cut to size; a shorter one has already
    // grown through the writes.
    if (uPartSize > uSize && (error = part.Truncate(uSize)) != 0)
        ThrowDepotFileError("Could not truncate file " + displayPath + cszPartSuffix, error);
    // Sync and close come before the rename, so the target name only gets a complete file.
    if ((error = part.Sync()) != 0 || (error = part.Close()) != 0)
        ThrowDepotFileError("Could not write file " + displayPath + cszPartSuffix, error);
    if ((error = directory.Rename(partName, name)) != 0)
        ThrowDepotFileError("Could not replace file " + displayPath, error);
    return uFetched;
}

// The whole file goes to out as one piece, with no part file; a size of 0 never touches the
// session.
void CDepotFileFetcher::FetchToMemory(uint32_t uFileId, uint32_t uSize, std::vector<uint8_t>& out) {
    LoadChecksums(uFileId, BlocksOf(uSize));
    out.assign(uSize, 0);
    if (uSize > 0) FetchPiece(uFileId, 0, out.data(), uSize);
}

}  // namespace Varn
