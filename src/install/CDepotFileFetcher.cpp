/*
 * Provides the shared steps for bringing depot files to their published content, and a fetcher
 * that uses them one piece at a time. Fetch loads the file's signed checksums, opens or creates
 * the part file, keeps every leading block that already matches, and asks the session for each run
 * of missing blocks. It checks each piece before writing it, then truncates, syncs, and renames
 * the part file over the real name. m_Checksums, m_Buffer and m_LastRejection are shared across
 * the calls of one fetch, so a fetcher handles one file at a time.
 */
#include "install/CDepotFileFetcher.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "session/CBlockingSession.h"
#include "formats/CCacheFileFixedChecksum.h"
#include "formats/CFileIdChecksumTable.h"
#include "formats/CManifestBin.h"
#include "formats/ContentChecksums.h"
#include "session/ContentServerExceptions.h"
#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "discovery/CellSelection.h"
#include "platform/FileSystem.h"
#include "platform/InstallDirectory.h"
#include "platform/LocalName.h"

namespace Varn {

namespace {

using CSClient::cuCompressionBlkSize;

constexpr uint32_t cuBlocksPerPiece = cuPieceSize / cuCompressionBlkSize;
static_assert(cuPieceSize % cuCompressionBlkSize == 0, "a piece is whole blocks");

// Rounds up, so a partial last block counts as a whole block; a size of 0 gives 0 blocks.
uint64_t BlocksOf(uint64_t uSize) { return (uSize + cuChecksumBlockSize - 1) / cuChecksumBlockSize; }

}  // namespace

void ThrowDepotFileError(const std::string& message, int error) {
    // The platform's own code for "not a regular file" is not an errno value, so it gets its own
    // message text. Any other code is handed over through errno, together with the errno kind.
    if (error == platform::ciNotARegularFile)
        throw common::CErrorCodeException(message + ": " + platform::RegularFileErrorText(error),
                                          common::eErrorKindNone, 0);
    errno = error;
    throw common::CErrorCodeException(message, common::eErrorKindErrno, 0);
}

void OpenDepotVersion(CSClient::CBlockingSession& session, const std::string& authTicketText, uint32_t uAppId,
                      uint32_t uVersion, const std::string& publicKeyHex, const char* pszClientText,
                      std::unique_ptr<CManifestBin>& manifest, std::unique_ptr<CCacheFileFixedChecksum>& checksums) {
    // The cell id is read with a maximum age, then passed to Connect together with the application
    // and version.
    const uint32_t uCellId = GetCellId(ci64CellIdMaxAgeUs, nullptr);
    uint32_t uFingerprint = 0;
    session.Connect(authTicketText, uCellId, uAppId, uVersion, &uFingerprint, nullptr, pszClientText);
    common::CMallocedBlock block;
    session.ReadManifest(block);
    manifest = std::make_unique<CManifestBin>(block.Get(), block.Size());
    // Checks the fingerprint that the server reported at connect against the one stored in the
    // manifest it then sent.
    if (manifest->GetFingerPrint() != uFingerprint)
        common::DebugAssert("pManifest->GetFingerPrint() == uManifestFingerprint", "CDepotFileFetcher", __LINE__);
    common::CMallocedBlock checksumBlock;
    session.ReadChecksums(checksumBlock);
    // The checksum block is checked against the hex public key and the version.
    checksums = std::make_unique<CCacheFileFixedChecksum>(checksumBlock, publicKeyHex, uVersion);
}

void LoadFileChecksums(const CFileIdChecksumTable& table, uint32_t uFileId, uint64_t uSize,
                       std::vector<uint32_t>& checksums) {
    checksums.clear();
    const uint64_t uBlocks = BlocksOf(uSize);
    if (uBlocks == 0) return;  // an empty file has no checksums and needs none
    table.GetChecksums(uFileId, checksums);
    // A table may hold more checksums than the file needs, but never fewer. A shortage throws,
    // because every block is checked against its entry.
    if (checksums.size() < uBlocks)
        throw common::CRuntimeError("The checksum table holds %zu checksums for the %llu blocks of file id %u",
                                    checksums.size(), static_cast<unsigned long long>(uBlocks), uFileId);
}

void OpenPartFile(platform::CInstallDirectory& directory, const std::string& partName, const std::string& displayPath,
                  platform::CInstallFile& part, uint64_t& uPartSize) {
    int error = directory.OpenFile(partName, platform::CInstallDirectory::EOpen::eOpenOrCreate, part);
    // A symlink loop, a directory, or another non-regular entry under the part name is removed,
    // and the open is tried once more. Any other error is thrown at once.
    if (error == ELOOP || error == EISDIR || error == platform::ciNotARegularFile) {
        directory.RemoveTree(partName);
        error = directory.OpenFile(partName, platform::CInstallDirectory::EOpen::eOpenOrCreate, part);
    }
    if (error != 0) ThrowDepotFileError("Could not open file " + platform::PartFileName(displayPath), error);
    // uPartSize comes from the open file and tells which blocks can be read back.
    if ((error = part.Size(uPartSize)) != 0) ThrowDepotFileError("Could not read file " + platform::PartFileName(displayPath), error);
}

std::vector<bool> GoodPartBlocks(const platform::CInstallFile& part, uint64_t uPartSize, uint64_t uSize,
                                 const std::vector<uint32_t>& checksums, uint8_t* pBlock) {
    const uint64_t uBlocks = BlocksOf(uSize);
    std::vector<bool> good(size_t(uBlocks), false);
    for (uint64_t uBlock = 0; uBlock < uBlocks; ++uBlock) {
        const uint64_t uOffset = uBlock * cuChecksumBlockSize;
        const size_t n = size_t(std::min<uint64_t>(cuChecksumBlockSize, uSize - uOffset));
        // The scan stops at the first block the part file cannot fully hold, or at a failed or
        // short read. That block and every later one stay false, so they are fetched again.
        if (uOffset + n > uPartSize) break;
        size_t uRead = 0;
        if (part.ReadAt(uOffset, pBlock, n, uRead) != 0 || uRead != n) break;
        // The last block is checksummed over its shorter length n, which matches how
        // PieceRejection checks it.
        good[size_t(uBlock)] = BlockChecksum(pBlock, n) == checksums[size_t(uBlock)];
    }
    return good;
}

void ForEachMissingPiece(const std::vector<bool>& good, uint64_t uSize,
                         const std::function<void(uint64_t uFirstBlock, uint32_t uLength)>& piece) {
    const uint64_t uBlocks = good.size();
    // Example with checksum block size B, a file size of 4B+100, good = {T,F,F,T,F}, and a cap of
    // at least 2 blocks. This gives piece(1, 2B), then piece(4, 100).
    for (uint64_t uBlock = 0; uBlock < uBlocks;) {
        if (good[size_t(uBlock)]) {
            ++uBlock;
            continue;
        }
        uint64_t uRun = 1;
        while (uRun < cuBlocksPerPiece && uBlock + uRun < uBlocks && !good[size_t(uBlock + uRun)]) ++uRun;
        const uint64_t uOffset = uBlock * cuChecksumBlockSize;
        // The length is cut at the end of the file, so only the final piece can be shorter than a
        // whole run.
        piece(uBlock, uint32_t(std::min<uint64_t>(uRun * cuChecksumBlockSize, uSize - uOffset)));
        uBlock += uRun;
    }
}

std::string PieceRejection(uint32_t uFileId, uint64_t uFirstBlock, const uint8_t* p, uint32_t uLength,
                           uint32_t uDelivered, const std::vector<uint32_t>& checksums) {
    // The byte count is checked before any checksum: a short delivery leaves stale bytes in the
    // buffer past uDelivered.
    if (uDelivered != uLength)
        return std::to_string(uDelivered) + " of the " + std::to_string(uLength) + " bytes of file id " +
               std::to_string(uFileId) + " from block " + std::to_string(uFirstBlock) + " arrived";
    // Each checksum block of the piece is compared with its signed entry. The first mismatch names
    // the block's index in the file.
    for (uint32_t uAt = 0; uAt < uLength; uAt += cuChecksumBlockSize) {
        const uint64_t uBlock = uFirstBlock + uAt / cuChecksumBlockSize;
        const uint32_t n = std::min(cuChecksumBlockSize, uLength - uAt);
        if (BlockChecksum(p + uAt, n) != checksums[size_t(uBlock)])
            return "block " + std::to_string(uBlock) + " of file id " + std::to_string(uFileId) +
                   " does not match its signed checksum";
    }
    // An empty string means the piece is accepted, and callers test for that.
    return {};
}

std::string FileBlocksRefusal(const std::exception& failure, uint32_t uFileId, uint64_t uFirstBlock) {
    const std::string what = failure.what();
    // Only these two reader messages count as a server's refusal. For any other error the result
    // is empty, and the callers rethrow the original exception.
    if (what != CSClient::cszUnknownCompressionType && what != CSClient::cszBadResponseCode) return {};
    return "its reply for file id " + std::to_string(uFileId) + " from block " + std::to_string(uFirstBlock) +
           " was refused (" + what + ")";
}

CDepotFileFetcher::CDepotFileFetcher(CSClient::CBlockingSession& session, const CFileIdChecksumTable& table)
    : m_Session(session), m_Table(table), m_Buffer(cuPieceSize) {}

CDepotFileFetcher::~CDepotFileFetcher() = default;

void CDepotFileFetcher::CheckDelivered(uint32_t uFileId, uint64_t uFirstBlock, const uint8_t* p, uint32_t uLength,
                                       uint32_t uDelivered) {
    // Called from the session's delivery callback. Throwing a protocol exception here rejects the
    // server, and the reason is kept so that a later "no server left" can name it.
    std::string rejection = PieceRejection(uFileId, uFirstBlock, p, uLength, uDelivered, m_Checksums);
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
    // Cleared so that a rejection left over from an earlier piece is not blamed for this one.
    m_LastRejection.clear();
    uint32_t uDelivered = 0;
    for (;;) {
        try {
            // Returns only after the callback has accepted the bytes, so a rejected piece never
            // reaches the caller's buffer as good data.
            m_Session.ReadFileBlocks(
                uFileId, uint32_t(uFirstBlock), m_Buffers, uDelivered, nullptr, [&piece](uint32_t uGot) {
                    piece.pThis->CheckDelivered(piece.uFileId, piece.uFirstBlock, piece.p, piece.uLength, uGot);
                });
            return;
        } catch (const CNoContentServerAvailableException& e) {
            // When every server has been dropped, the last rejection is appended to say why the
            // final one was dropped.
            if (m_LastRejection.empty()) throw;
            throw CNoContentServerAvailableException(std::string(e.what()) + cszServerDroppedBecause +
                                                     m_LastRejection);
        } catch (const common::CRuntimeError& e) {
            std::string refusal = FileBlocksRefusal(e, uFileId, uFirstBlock);
            if (refusal.empty()) throw;
            // Remembering the refusal and falling through lets the loop reconnect and ask for the
            // same piece again.
            m_LastRejection = std::move(refusal);
        }
        // The session leaves a refused reply to its caller: the server is
        // dropped here, and the piece asked of the next one.
        try {
            m_Session.ReconnectToNextServer();
        } catch (const CNoContentServerAvailableException& e) {
            throw CNoContentServerAvailableException(std::string(e.what()) + cszServerDroppedBecause +
                                                     m_LastRejection);
        }
    }
}

uint64_t CDepotFileFetcher::Fetch(platform::CInstallDirectory& directory, const std::string& name,
                                  const std::string& displayPath, uint32_t uFileId, uint64_t uSize,
                                  const Progress& progress) {
    // Loaded before the part file is scanned, because GoodPartBlocks and the delivery check both
    // index into m_Checksums.
    LoadFileChecksums(m_Table, uFileId, uSize, m_Checksums);
    const std::string partName = platform::PartFileName(name);
    platform::CInstallFile part;
    uint64_t uPartSize = 0;
    OpenPartFile(directory, partName, displayPath, part, uPartSize);

    uint64_t uFetched = 0;
    // m_Buffer holds a whole piece, so it also serves as room for one checksum block while the
    // part file is scanned.
    ForEachMissingPiece(GoodPartBlocks(part, uPartSize, uSize, m_Checksums, m_Buffer.Get()), uSize,
                        [&](uint64_t uFirstBlock, uint32_t uLength) {
                            FetchPiece(uFileId, uFirstBlock, m_Buffer.Get(), uLength);
                            if (int error = part.WriteAt(uFirstBlock * cuChecksumBlockSize, m_Buffer.Get(), uLength);
                                error != 0)
                                ThrowDepotFileError("Failed to write " + std::to_string(uLength) +
                                                        " bytes in ReadFileFromServer",
                                                    error);
                            // Counts only the bytes actually downloaded; blocks reused from the
                            // part file are not included.
                            uFetched += uLength;
                            if (progress) progress(uLength);
                        });
    int error = 0;
    // A part file longer than the target, left from an earlier content, is cut to size.
    if (uPartSize > uSize && (error = part.Truncate(uSize)) != 0)
        ThrowDepotFileError("Could not truncate file " + platform::PartFileName(displayPath), error);
    // The sync comes before the close and rename, so the content is on disk before the final name
    // refers to it.
    if ((error = part.Sync()) != 0 || (error = part.Close()) != 0)
        ThrowDepotFileError("Could not write file " + platform::PartFileName(displayPath), error);
    if ((error = directory.Rename(partName, name)) != 0)
        ThrowDepotFileError("Could not replace file " + displayPath, error);
    return uFetched;
}

void CDepotFileFetcher::FetchToMemory(uint32_t uFileId, uint32_t uSize, std::vector<uint8_t>& out) {
    LoadFileChecksums(m_Table, uFileId, uSize, m_Checksums);
    // A size of 0 gives an empty vector and sends no request.
    out.assign(uSize, 0);
    if (uSize > 0) FetchPiece(uFileId, 0, out.data(), uSize);
}

}  // namespace Varn
