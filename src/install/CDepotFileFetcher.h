// Downloads files of one depot version from a content-server session into an
// installation directory, verified block by block with the signed checksum
// table, and checks files already there. Shared by the depot installer and
// the single-file connection.
//
// A download goes to "<name>.korvo-part" beside the target (platform::PartFileName;
// shortened when the name with the suffix would not fit) and is renamed
// over the target only once every byte is there and matched its checksum,
// so an interruption leaves the old file (or nothing) at the name. A part file left by an interrupted run is reused: its blocks that
// match the table are kept and only the others are fetched. Each piece
// (cuPieceSize bytes, two checksum blocks) is checked as it arrives, before
// it is written: a piece that is short or fails a checksum, or a reply the
// reply reader refuses (FileBlocksRefusal), drops the server like a broken
// connection and is asked again of the next one, so bad bytes never reach
// the file. When no server is left the
// CNoContentServerAvailableException names the last rejected piece.
//
// The object owns one transfer buffer and one checksum list, reused for every
// file: no allocation per block. Not thread-safe; the session and table must
// outlive it. Throws the session's exceptions, CErrorCodeException for file
// operations ("Could not open file <path>", "Failed to write <n> bytes in
// ReadFileFromServer", ...) and common::CRuntimeError for a table without
// checksums for every block of a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/CSessionReplyReader.h"
#include "core/CMallocedBlock.h"

namespace platform {
class CInstallDirectory;
class CInstallFile;
}  // namespace platform

namespace Varn {

class CCacheFileFixedChecksum;
class CFileIdChecksumTable;
class CManifestBin;
namespace CSClient {
class CBlockingSession;
}

// What a CNoContentServerAvailableException's text goes on with when a
// server was dropped for the bytes it sent; the reason follows.
inline constexpr const char* cszServerDroppedBecause = "; a server was dropped because ";
// Bytes asked for in one file-blocks request.
inline constexpr uint32_t cuPieceSize = 65536;

// Throws common::CErrorCodeException with the message and the C library's
// text of the error number (the errors of platform::CInstallDirectory).
[[noreturn]] void ThrowDepotFileError(const std::string& message, int error);

// Closes a stream owned by a std::unique_ptr.
struct CFileCloser {
    void operator()(std::FILE* p) const noexcept { std::fclose(p); }
};

// Connects the session to (app, version) with the client's cell, reads the
// manifest (its fingerprint must be the one of the connect: a check that
// reports) and the checksum block, verified with the key.
void OpenDepotVersion(CSClient::CBlockingSession& session, const std::string& authTicketText, uint32_t uAppId,
                      uint32_t uVersion, const std::string& publicKeyHex, const char* pszClientText,
                      std::unique_ptr<CManifestBin>& manifest, std::unique_ptr<CCacheFileFixedChecksum>& checksums);

// --- pieces shared by every download of depot files into part files ---

// The checksums of a file of uSize bytes into checksums (none for an empty
// file); common::CRuntimeError when the table holds fewer than the file has
// blocks.
void LoadFileChecksums(const CFileIdChecksumTable& table, uint32_t uFileId, uint64_t uSize,
                       std::vector<uint32_t>& checksums);
// Opens (or creates) the part file partName, keeping what an earlier run
// wrote; anything else at its name (a link, a directory) is cleared away
// first. displayPath names it in messages. uPartSize: its size.
void OpenPartFile(platform::CInstallDirectory& directory, const std::string& partName, const std::string& displayPath,
                  platform::CInstallFile& part, uint64_t& uPartSize);
// Which blocks of a file of uSize bytes the part file already holds right
// (read through pBlock, room for one block).
std::vector<bool> GoodPartBlocks(const platform::CInstallFile& part, uint64_t uPartSize, uint64_t uSize,
                                 const std::vector<uint32_t>& checksums, uint8_t* pBlock);
// Calls piece(uFirstBlock, uLength) for each request to make: the runs of
// blocks that are not good, cut at cuPieceSize bytes.
void ForEachMissingPiece(const std::vector<bool>& good, uint64_t uSize,
                         const std::function<void(uint64_t uFirstBlock, uint32_t uLength)>& piece);
// Why a delivered piece is refused: fewer bytes than asked for, or a block
// that does not match its checksum; empty when it is good.
std::string PieceRejection(uint32_t uFileId, uint64_t uFirstBlock, const uint8_t* p, uint32_t uLength,
                           uint32_t uDelivered, const std::vector<uint32_t>& checksums);

// A file-blocks reply the reply reader refuses as the server's own answer
// (an unknown compression type, a bad response code) is, like a network
// failure, a reason to try the next server: the rejection to report for it
// ("its reply for file id F from block B was refused (received unknown
// compression type)"), or "" for any other failure.
std::string FileBlocksRefusal(const std::exception& failure, uint32_t uFileId, uint64_t uFirstBlock);

class CDepotFileFetcher {
public:
    // Called with the bytes of each verified piece as it arrives.
    using Progress = std::function<void(uint32_t uBytes)>;

    CDepotFileFetcher(CSClient::CBlockingSession& session, const CFileIdChecksumTable& table);
    virtual ~CDepotFileFetcher();
    CDepotFileFetcher(const CDepotFileFetcher&) = delete;
    CDepotFileFetcher& operator=(const CDepotFileFetcher&) = delete;

    // Downloads the file into name (see above); displayPath names it in
    // messages. Returns the bytes fetched from the server.
    uint64_t Fetch(platform::CInstallDirectory& directory, const std::string& name, const std::string& displayPath,
                   uint32_t uFileId, uint64_t uSize, const Progress& progress);

    // Downloads a whole file into memory with one request, verified like a
    // piece. uSize must be small enough for one request.
    void FetchToMemory(uint32_t uFileId, uint32_t uSize, std::vector<uint8_t>& out);

private:
    // One verified request into p of uLength bytes from block uFirstBlock.
    void FetchPiece(uint32_t uFileId, uint64_t uFirstBlock, uint8_t* p, uint32_t uLength);
    // Throws CServerProtocolException unless all uLength bytes came and
    // every block matches its checksum.
    void CheckDelivered(uint32_t uFileId, uint64_t uFirstBlock, const uint8_t* p, uint32_t uLength,
                        uint32_t uDelivered);

    CSClient::CBlockingSession& m_Session;
    const CFileIdChecksumTable& m_Table;
    common::CMallocedBlock m_Buffer;
    CSClient::RecvBufVector m_Buffers;
    std::vector<uint32_t> m_Checksums;
    std::string m_LastRejection;
};

}  // namespace Varn
