// Brings many files of one depot version to their published content at
// once: checks existing files on every core, and downloads the others over
// several content-server sessions with several requests in flight on each.
//
// Downloads:
//   - Each session has a receiving thread and a processing thread. The
//     receiving thread keeps up to uRequestsInFlight file-block requests
//     (cuPieceSize bytes each) out whose pieces are not yet written, across
//     file boundaries, and receives the replies as they arrive; the processing
//     thread inflates each piece in place, checks every block against the
//     signed checksum table and writes it to "<name>.korvo-part" (see
//     CDepotFileFetcher.h for part files and their reuse after an
//     interruption). A file complete on every block is renamed over its name.
//   - A complete file gets its published mode and is renamed over its name;
//     a directory that appeared at the name meanwhile is removed first.
//   - Files are handed to sessions in list order as sessions become free;
//     one session with one request in flight sends exactly the requests of
//     a plain piece-by-piece download.
//   - A piece that fails its check, a reply the reply reader refuses (an
//     unknown compression type, a bad response code: FileBlocksRefusal), or
//     a network failure drops the server like a broken connection: the session connects to the next server of
//     the ticket cache and asks again for every piece not yet written. Bad
//     bytes never reach a file.
//   - Nothing is synced here: the caller syncs the directory once when every
//     file is in place (its record says the depot is incomplete until then).
//     Each complete file has its write-back started, so the disk works while
//     the next files arrive.
//   - Sessions beyond the first are opened when the download starts; one
//     that cannot be opened only means fewer sessions. Each session, the
//     first included, is logged out as soon as the list holds nothing more
//     for it.
// The first failure that is not a server's (a file error, no server left)
// stops every thread and is thrown by the call.
//
// Progress calls come from several threads but never at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class CInstallDirectory;
}

namespace Varn {

class CFileIdChecksumTable;
namespace CSClient {
class CBlockingSession;
}

// How much runs at once. Sessions and requests of 1 are the plain protocol
// (one request, then its reply, on one connection). The defaults keep 4 MiB
// of file data asked for (enough for 200 Mbit/s at 50 ms of round trip) with
// two sessions, which use two cores on a fast link; more sessions cost more
// at the start, since sessions connect one after another under the
// application's lock of the ticket cache.
struct CTransferOptions {
    uint32_t uSessions = 2;
    uint32_t uRequestsInFlight = 32;
    uint32_t uCheckThreads = 0;  // 0: one per processor
};
inline constexpr uint32_t cuMaxSessionsPerDepot = 32;
inline constexpr uint32_t cuMaxRequestsInFlight = 64;

// A file to bring to its published content.
struct CDepotFileJob {
    std::string local;    // name inside the install directory
    std::string display;  // path for messages and progress
    uint32_t uFileId = 0;
    uint64_t uSize = 0;
    // The published mode (platform::InstalledFileMode), given to the file
    // before it is checked and before a download is put in place.
    bool bReadOnly = false;
    bool bExecutable = false;
};

class CDepotDownloader {
public:
    // Called with the bytes just written (0 before an existing file is
    // checked) and the file's display path.
    using Progress = std::function<void(uint32_t uBytes, const std::string& display)>;
    // Opens another session on the same (app, version), logged in.
    using SessionOpener = std::function<std::unique_ptr<CSClient::CBlockingSession>()>;

    CDepotDownloader(platform::CInstallDirectory& directory, const CFileIdChecksumTable& table,
                     CSClient::CBlockingSession& session, SessionOpener openSession, const CTransferOptions& options,
                     Progress progress);
    ~CDepotDownloader();
    CDepotDownloader(const CDepotDownloader&) = delete;
    CDepotDownloader& operator=(const CDepotDownloader&) = delete;

    // The indexes of the files that are not a regular file of their size
    // whose every block matches the table, in list order. Each existing
    // regular file gets its published mode first, so that a file its owner
    // made unreadable is read and kept when its content is right.
    std::vector<size_t> FindMismatches(const std::vector<CDepotFileJob>& files);

    // Downloads the files (see above).
    void Download(const std::vector<CDepotFileJob>& files);

    uint64_t GetBytesFetched() const noexcept;

    class CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace Varn
