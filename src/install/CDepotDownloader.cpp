#include "install/CDepotDownloader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "session/CBlockingSession.h"
#include "install/CDepotFileFetcher.h"
#include "formats/CFileIdChecksumTable.h"
#include "formats/CZlibBlockInflater.h"
#include "formats/ContentChecksums.h"
#include "session/ContentServerExceptions.h"
#include "core/CRuntimeError.h"
#include "net/CNetworkException.h"
#include "platform/InstallDirectory.h"
#include "platform/LocalName.h"

namespace Varn {

namespace {

// Existing files are read this much at a time when checked (small enough
// that the bytes are still in the core's cache when summed).
constexpr size_t cuCheckReadSize = 256 << 10;

uint64_t BlocksOf(uint64_t uSize) { return (uSize + cuChecksumBlockSize - 1) / cuChecksumBlockSize; }

// The first failure of any thread, kept for the caller; later ones are
// consequences and dropped.
class CFirstFailure {
public:
    void Set(std::exception_ptr p) {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!m_pFailure) m_pFailure = std::move(p);
        m_bStop = true;
    }
    bool Stopped() const noexcept { return m_bStop; }
    void Rethrow() {
        if (m_pFailure) std::rethrow_exception(m_pFailure);
    }

private:
    std::mutex m_Lock;
    std::exception_ptr m_pFailure;
    std::atomic<bool> m_bStop{false};
};

// Runs body on n threads (the calling thread being one of them) and waits
// for all; a throw is recorded in failure.
template <typename F>
void RunOnThreads(uint32_t n, CFirstFailure& failure, F body) {
    auto guarded = [&](uint32_t uIndex) {
        try {
            body(uIndex);
        } catch (...) {
            failure.Set(std::current_exception());
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t i = 1; i < n; ++i) threads.emplace_back(guarded, i);
    guarded(0);
    for (std::thread& t : threads) t.join();
}

// A file being downloaded by one session.
struct CFileState {
    const CDepotFileJob* pJob = nullptr;
    std::string partName;
    platform::CInstallFile part;
    uint64_t uPartSize = 0;
    std::vector<uint32_t> checksums;
};

// One request of a session's window, or the end of a file (no request).
struct CItem {
    std::shared_ptr<CFileState> pFile;
    uint64_t uFirstBlock = 0;
    uint32_t uLength = 0;  // bytes asked for
    uint32_t uBlocks = 0;  // blocks asked for
    bool bEndOfFile = false;
    std::unique_ptr<CSClient::CRawFileBlocks> pRaw;
};

}  // namespace

class CDepotDownloader::CImpl {
public:
    CImpl(platform::CInstallDirectory& directory, const CFileIdChecksumTable& table,
          CSClient::CBlockingSession& session, SessionOpener openSession, const CTransferOptions& options,
          Progress progress)
        : m_Directory(directory),
          m_Table(table),
          m_FirstSession(session),
          m_OpenSession(std::move(openSession)),
          m_Options(options),
          m_Progress(std::move(progress)) {
        m_Options.uSessions = std::clamp<uint32_t>(m_Options.uSessions, 1, cuMaxSessionsPerDepot);
        m_Options.uRequestsInFlight = std::clamp<uint32_t>(m_Options.uRequestsInFlight, 1, cuMaxRequestsInFlight);
    }

    void Report(uint32_t uBytes, const std::string& display) {
        if (!m_Progress) return;
        std::lock_guard<std::mutex> guard(m_ProgressLock);
        m_Progress(uBytes, display);
    }

    bool FileMatches(const CDepotFileJob& job, std::vector<uint8_t>& buffer, std::vector<uint32_t>& checksums);

    platform::CInstallDirectory& m_Directory;
    const CFileIdChecksumTable& m_Table;
    CSClient::CBlockingSession& m_FirstSession;
    SessionOpener m_OpenSession;
    CTransferOptions m_Options;
    Progress m_Progress;
    std::mutex m_ProgressLock;
    std::atomic<uint64_t> m_uBytesFetched{0};

    // Download state shared by the sessions.
    const std::vector<CDepotFileJob>* m_pFiles = nullptr;
    std::atomic<size_t> m_uNextFile{0};
    CFirstFailure m_Failure;
};

namespace {

// One session's download: this thread sends and receives, a second one
// processes what arrived.
class CSessionPipeline {
public:
    CSessionPipeline(CDepotDownloader::CImpl& owner, CSClient::CBlockingSession& session)
        : m_Owner(owner), m_Session(session), m_uInFlight(owner.m_Options.uRequestsInFlight) {}

    void Run();

private:
    // --- receiving thread ---
    // Plans the next file of the shared list into the window; false when
    // none is left.
    bool TakeNextFile();
    void SendRequest(const CItem& item) {
        m_Session.SendFileBlocksRequest(item.pFile->pJob->uFileId, uint32_t(item.uFirstBlock), item.uBlocks);
    }
    // Marks the items not yet processed (bFromFront) or not yet received as
    // unsent and moves to the next server; Receive asks for them again.
    void FailOver(bool bFromFront);
    // Requests sent whose pieces are not yet written; m_Lock held. With a
    // limit of one, the next request goes out only once the piece before
    // it is written, as in a plain download.
    size_t Unanswered() const;
    void Receive();

    // --- processing thread ---
    void Process();
    // Checks and writes a received piece; a failure of the server's bytes
    // returns the reason.
    std::string ProcessPiece(CItem& item);
    void FinishFile(CFileState& file);

    std::unique_ptr<CSClient::CRawFileBlocks> TakeRawBuffer();

    // Receiving thread's room for one block of a part file being checked.
    std::vector<uint8_t> m_Block;

    CDepotDownloader::CImpl& m_Owner;
    CSClient::CBlockingSession& m_Session;
    const uint32_t m_uInFlight;

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<CItem> m_Window;  // oldest first; the processor pops the front
    size_t m_uReceived = 0;      // items at the window's front that are received
    size_t m_uSent = 0;          // items at the window's front that are sent (or need no request)
    bool m_bNoMoreFiles = false;
    bool m_bDone = false;        // the receiving thread has ended
    bool m_bPieceFailed = false; // the front item failed its check
    std::string m_LastRejection;
    std::vector<std::unique_ptr<CSClient::CRawFileBlocks>> m_FreeRaw;

    // Processing thread's own buffers.
    CZlibBlockInflater m_Inflater;
    std::vector<uint8_t> m_Piece = std::vector<uint8_t>(cuPieceSize);
    std::vector<uint8_t> m_Scratch;
    CSClient::RecvBufVector m_Buffers;
};

std::unique_ptr<CSClient::CRawFileBlocks> CSessionPipeline::TakeRawBuffer() {
    if (m_FreeRaw.empty()) return std::make_unique<CSClient::CRawFileBlocks>();
    std::unique_ptr<CSClient::CRawFileBlocks> p = std::move(m_FreeRaw.back());
    m_FreeRaw.pop_back();
    return p;
}

bool CSessionPipeline::TakeNextFile() {
    const std::vector<CDepotFileJob>& files = *m_Owner.m_pFiles;
    const size_t uIndex = m_Owner.m_uNextFile.fetch_add(1);
    if (uIndex >= files.size()) return false;
    const CDepotFileJob& job = files[uIndex];

    auto pFile = std::make_shared<CFileState>();
    pFile->pJob = &job;
    pFile->partName = platform::PartFileName(job.local);
    LoadFileChecksums(m_Owner.m_Table, job.uFileId, job.uSize, pFile->checksums);
    OpenPartFile(m_Owner.m_Directory, pFile->partName, job.display, pFile->part, pFile->uPartSize);
    m_Block.resize(cuChecksumBlockSize);
    const std::vector<bool> good =
        GoodPartBlocks(pFile->part, pFile->uPartSize, job.uSize, pFile->checksums, m_Block.data());

    std::lock_guard<std::mutex> guard(m_Lock);
    ForEachMissingPiece(good, job.uSize, [&](uint64_t uFirstBlock, uint32_t uLength) {
        CItem item;
        item.pFile = pFile;
        item.uFirstBlock = uFirstBlock;
        item.uLength = uLength;
        item.uBlocks = CSClient::BlocksForCapacity(uLength);
        m_Window.push_back(std::move(item));
    });
    CItem end;
    end.pFile = std::move(pFile);
    end.bEndOfFile = true;
    m_Window.push_back(std::move(end));
    return true;
}

void CSessionPipeline::FailOver(bool bFromFront) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // A piece that failed its check is the front item: everything is
        // asked again. Otherwise what was received before the failure stays.
        const size_t uFrom = bFromFront || m_bPieceFailed ? 0 : m_uReceived;
        for (size_t i = uFrom; i < m_uSent; ++i) {
            CItem& item = m_Window[i];
            if (item.pRaw) m_FreeRaw.push_back(std::move(item.pRaw));
        }
        m_uReceived = std::min(m_uReceived, uFrom);
        m_uSent = std::min(m_uSent, uFrom);
        m_bPieceFailed = false;
    }
    try {
        m_Session.ReconnectToNextServer();
    } catch (const CNoContentServerAvailableException& e) {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_LastRejection.empty()) throw;
        throw CNoContentServerAvailableException(std::string(e.what()) + cszServerDroppedBecause +
                                                 m_LastRejection);
    }
    // The requests go out again when Receive fills the window.
}

size_t CSessionPipeline::Unanswered() const {
    size_t n = 0;
    for (size_t i = 0; i < m_uSent; ++i) n += m_Window[i].bEndOfFile ? 0 : 1;
    return n;
}

void CSessionPipeline::Receive() {
    CFirstFailure& failure = m_Owner.m_Failure;
    std::unique_lock<std::mutex> lock(m_Lock);
    for (;;) {
        if (failure.Stopped()) return;
        if (m_bPieceFailed) {
            lock.unlock();
            FailOver(true);
            lock.lock();
            continue;
        }
        // Keep the window filled: up to the limit of requests in flight,
        // taking the next file of the list when the window is used up.
        while (Unanswered() < m_uInFlight) {
            if (m_uSent < m_Window.size()) {
                CItem& item = m_Window[m_uSent];  // stays put: only this thread appends
                if (!item.bEndOfFile) {
                    lock.unlock();
                    bool bFailed = false;
                    try {
                        SendRequest(item);
                    } catch (const common::CNetworkException&) {
                        bFailed = true;
                    }
                    if (bFailed) FailOver(false);
                    lock.lock();
                    if (bFailed) continue;
                }
                ++m_uSent;
            } else if (!m_bNoMoreFiles) {
                lock.unlock();
                const bool bTook = TakeNextFile();
                lock.lock();
                if (!bTook) m_bNoMoreFiles = true;
            } else {
                break;
            }
        }
        // Done once everything was processed (a piece may still fail).
        if (m_Window.empty() && m_bNoMoreFiles) return;
        // Pieces received and not yet written count as in flight, so memory
        // stays bounded by the limit.
        m_Changed.wait(lock, [&] {
            return m_bPieceFailed || failure.Stopped() || m_Window.empty() || m_uReceived < m_uSent ||
                   (Unanswered() < m_uInFlight && (m_uSent < m_Window.size() || !m_bNoMoreFiles));
        });
        if (m_bPieceFailed || failure.Stopped() || m_uReceived >= m_uSent) continue;
        CItem& next = m_Window[m_uReceived];
        if (next.bEndOfFile) {
            ++m_uReceived;
            m_Changed.notify_all();
            continue;
        }
        next.pRaw = TakeRawBuffer();
        lock.unlock();
        // Only this thread touches an item that is not received yet.
        bool bFailed = false;
        try {
            m_Session.ReceiveFileBlocksReply(next.uBlocks, *next.pRaw);
        } catch (const common::CNetworkException&) {
            bFailed = true;
        } catch (const common::CRuntimeError& e) {
            std::string refusal = FileBlocksRefusal(e, next.pFile->pJob->uFileId, next.uFirstBlock);
            if (refusal.empty()) throw;
            std::lock_guard<std::mutex> guard(m_Lock);
            m_LastRejection = std::move(refusal);
            bFailed = true;
        }
        if (bFailed) {
            FailOver(false);
            lock.lock();
            continue;
        }
        lock.lock();
        ++m_uReceived;
        m_Changed.notify_all();
    }
}

std::string CSessionPipeline::ProcessPiece(CItem& item) {
    CFileState& file = *item.pFile;
    const CDepotFileJob& job = *file.pJob;
    m_Buffers.assign(1, CSClient::CRecvBuf{m_Piece.data(), item.uLength});
    uint32_t uDelivered = 0;
    try {
        CSClient::DeliverFileBlocks(*item.pRaw, m_Buffers, uDelivered, m_Inflater, m_Scratch);
    } catch (const common::CNetworkException& e) {
        return std::string("block of file id ") + std::to_string(job.uFileId) + " from block " +
               std::to_string(item.uFirstBlock) + " did not inflate: " + e.what();
    }
    if (std::string rejection =
            PieceRejection(job.uFileId, item.uFirstBlock, m_Piece.data(), item.uLength, uDelivered, file.checksums);
        !rejection.empty())
        return rejection;
    if (int error = file.part.WriteAt(item.uFirstBlock * cuChecksumBlockSize, m_Piece.data(), item.uLength);
        error != 0)
        ThrowDepotFileError("Failed to write " + std::to_string(item.uLength) + " bytes in ReadFileFromServer", error);
    m_Owner.m_uBytesFetched += item.uLength;
    m_Owner.Report(item.uLength, job.display);
    return {};
}

void CSessionPipeline::FinishFile(CFileState& file) {
    const CDepotFileJob& job = *file.pJob;
    int error = 0;
    if (file.uPartSize > job.uSize && (error = file.part.Truncate(job.uSize)) != 0)
        ThrowDepotFileError("Could not truncate file " + platform::PartFileName(job.display), error);
    if ((error = file.part.SetMode(job.bReadOnly, job.bExecutable)) != 0)
        ThrowDepotFileError("Failed to set file attributes of " + job.display, error);
    // The disk starts on this file while the next ones arrive; the one sync
    // at the end of the depot then has little left to wait for.
    file.part.StartWriteBack();
    if ((error = file.part.Close()) != 0) ThrowDepotFileError("Could not write file " + platform::PartFileName(job.display), error);
    platform::CInstallDirectory& directory = m_Owner.m_Directory;
    if ((error = directory.Rename(file.partName, job.local)) != 0) {
        // The installer cleared the name before the download; a directory
        // made there since would stop this file at every run.
        platform::CEntryStatus status;
        if (directory.Status(job.local, status) == 0 && status.eKind == platform::EEntryKind::eDirectory &&
            directory.RemoveTree(job.local) == 0)
            error = directory.Rename(file.partName, job.local);
        if (error != 0) ThrowDepotFileError("Could not replace file " + job.display, error);
    }
}

void CSessionPipeline::Process() {
    CFirstFailure& failure = m_Owner.m_Failure;
    for (;;) {
        CItem* pItem = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_Lock);
            m_Changed.wait(lock, [&] {
                return failure.Stopped() || (!m_bPieceFailed && m_uReceived > 0) ||
                       (m_bDone && m_uReceived == 0);
            });
            if (failure.Stopped() || m_uReceived == 0) return;
            pItem = &m_Window.front();
        }
        // The front item stays in place while it is processed: the receiving
        // thread only appends, and resets received items only after a failure
        // this thread reported.
        std::string rejection;
        if (pItem->bEndOfFile)
            FinishFile(*pItem->pFile);
        else
            rejection = ProcessPiece(*pItem);
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!rejection.empty()) {
            m_LastRejection = rejection;
            m_bPieceFailed = true;
        } else {
            if (pItem->pRaw) m_FreeRaw.push_back(std::move(pItem->pRaw));
            m_Window.pop_front();
            --m_uReceived;
            --m_uSent;
        }
        m_Changed.notify_all();
    }
}

void CSessionPipeline::Run() {
    CFirstFailure& failure = m_Owner.m_Failure;
    // A session left without a server by an earlier attempt (the caller
    // retries after a pause) starts on the next one the cache has.
    if (!m_Session.IsLoggedIn()) m_Session.ReconnectToNextServer();
    std::thread processor([this, &failure] {
        try {
            Process();
        } catch (...) {
            failure.Set(std::current_exception());
        }
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Changed.notify_all();
    });
    try {
        Receive();
    } catch (...) {
        failure.Set(std::current_exception());
    }
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_bDone = true;
        m_Changed.notify_all();
    }
    processor.join();
}

}  // namespace

bool CDepotDownloader::CImpl::FileMatches(const CDepotFileJob& job, std::vector<uint8_t>& buffer,
                                          std::vector<uint32_t>& checksums) {
    // The published mode first: it is what the file must have anyway, and a
    // file that its owner cannot read (chmod 0) becomes readable.
    if (m_Directory.SetMode(job.local, job.bReadOnly, job.bExecutable) != 0) return false;
    // Its size comes from the open file.
    platform::CInstallFile file;
    if (m_Directory.OpenFile(job.local, platform::CInstallDirectory::EOpen::eReadExisting, file) != 0) return false;
    uint64_t uSize = 0;
    if (file.Size(uSize) != 0 || uSize != job.uSize) return false;
    const uint64_t uBlocks = BlocksOf(job.uSize);
    if (uBlocks == 0) return true;
    checksums.clear();
    m_Table.GetChecksums(job.uFileId, checksums);
    if (checksums.size() < uBlocks) return false;  // fetched again, where the shortage is reported
    uint64_t uBlock = 0;
    for (uint64_t uOffset = 0; uOffset < job.uSize;) {
        const size_t n = size_t(std::min<uint64_t>(buffer.size(), job.uSize - uOffset));
        size_t uRead = 0;
        if (file.ReadAt(uOffset, buffer.data(), n, uRead) != 0 || uRead != n) return false;
        for (size_t uAt = 0; uAt < n; uAt += cuChecksumBlockSize, ++uBlock) {
            const size_t uLength = std::min<size_t>(cuChecksumBlockSize, n - uAt);
            if (BlockChecksum(buffer.data() + uAt, uLength) != checksums[size_t(uBlock)]) return false;
        }
        uOffset += n;
    }
    return true;
}

CDepotDownloader::CDepotDownloader(platform::CInstallDirectory& directory, const CFileIdChecksumTable& table,
                                   CSClient::CBlockingSession& session, SessionOpener openSession,
                                   const CTransferOptions& options, Progress progress)
    : m_pImpl(std::make_unique<CImpl>(directory, table, session, std::move(openSession), options,
                                      std::move(progress))) {}

CDepotDownloader::~CDepotDownloader() = default;

std::vector<size_t> CDepotDownloader::FindMismatches(const std::vector<CDepotFileJob>& files) {
    CImpl& impl = *m_pImpl;
    uint32_t uThreads = impl.m_Options.uCheckThreads;
    if (uThreads == 0) uThreads = std::max(1u, std::thread::hardware_concurrency());
    uThreads = uint32_t(std::min<size_t>(uThreads, std::max<size_t>(files.size(), 1)));

    std::vector<char> mismatch(files.size(), 0);
    std::atomic<size_t> uNext{0};
    CFirstFailure failure;
    RunOnThreads(uThreads, failure, [&](uint32_t) {
        std::vector<uint8_t> buffer(cuCheckReadSize);
        std::vector<uint32_t> checksums;
        for (size_t i; !failure.Stopped() && (i = uNext.fetch_add(1)) < files.size();) {
            impl.Report(0, files[i].display);
            mismatch[i] = impl.FileMatches(files[i], buffer, checksums) ? 0 : 1;
        }
    });
    failure.Rethrow();
    std::vector<size_t> result;
    for (size_t i = 0; i < files.size(); ++i)
        if (mismatch[i]) result.push_back(i);
    return result;
}

void CDepotDownloader::Download(const std::vector<CDepotFileJob>& files) {
    CImpl& impl = *m_pImpl;
    if (files.empty()) return;
    impl.m_pFiles = &files;
    impl.m_uNextFile = 0;
    const uint32_t uSessions = uint32_t(std::min<size_t>(impl.m_Options.uSessions, files.size()));
    RunOnThreads(uSessions, impl.m_Failure, [&](uint32_t uIndex) {
        std::unique_ptr<CSClient::CBlockingSession> pOwn;
        CSClient::CBlockingSession* pSession = &impl.m_FirstSession;
        if (uIndex > 0) {
            // Another session is a help, not a need: when none opens, the
            // others do the work.
            if (!impl.m_OpenSession) return;
            try {
                pOwn = impl.m_OpenSession();
            } catch (const std::exception&) {
                return;
            }
            if (!pOwn) return;
            pSession = pOwn.get();
        }
        CSessionPipeline(impl, *pSession).Run();
        // Every session says goodbye as soon as it has nothing left to do,
        // all at once: the round trips of the logouts overlap.
        if (!impl.m_Failure.Stopped()) {
            try {
                pSession->Logout();
            } catch (const std::exception&) {
            }
        }
    });
    impl.m_pFiles = nullptr;
    impl.m_Failure.Rethrow();
}

uint64_t CDepotDownloader::GetBytesFetched() const noexcept { return m_pImpl->m_uBytesFetched; }

}  // namespace Varn
