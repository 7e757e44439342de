/*
 * Splits every job into runs that worker threads claim in list order under one mutex and compress
 * outside the lock. Each worker then waits on a condition variable until its run is the next one
 * of its file, and appends it. Each file's state sits in a vector indexed by job, guarded by that
 * run order rather than by the mutex. The calling thread only waits, reports progress, joins the
 * workers and rethrows the first error.
 */
#include "publish/CBlockFileWriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "publish/CBlockCompressor.h"
#include "publish/CBlockFile.h"

namespace netd {

namespace {

constexpr uint64_t cu64BlockSize = CBlockCompressor::cuBlockSize;

// Blocks uFirst.. of one job; uIndex counts the job's runs from 0.
struct CRun {
    size_t uJob = 0;
    uint32_t uIndex = 0;
    uint32_t uFirst = 0;
    uint32_t uCount = 0;
    // Set on the run that ends its file; Append then writes the real table and closes the file.
    bool bLast = false;
};

// A block file being written: only the thread whose run is next touches it.
struct CFileState {
    std::ofstream out;
    std::vector<uint64_t> offsets;
    uint64_t u64At = 0;
    // Index of the run allowed to append next; raised under the mutex after each Append.
    uint32_t uNextRun = 0;
};

std::vector<CRun> RunsOf(const std::vector<CBlockFileJob>& jobs) {
    std::vector<CRun> runs;
    for (size_t uJob = 0; uJob < jobs.size(); ++uJob) {
        const uint32_t uCount = BlockCountOf(jobs[uJob].u64Size);
        uint32_t uIndex = 0, uFirst = 0;
        do {  // an empty file still gets its header and table
            // A file of 600 blocks gives runs of 256, 256 and 88; a file of 0 blocks gives one run
            // of 0 blocks with bLast set.
            const uint32_t uNow = std::min(CBlockFileWriter::cuBlocksPerRun, uCount - uFirst);
            runs.push_back(CRun{uJob, uIndex++, uFirst, uNow, uFirst + uNow == uCount});
            uFirst += uNow;
        } while (uFirst < uCount);
    }
    return runs;
}

void Check(const std::ios& stream, const std::string& verb, const std::string& path) {
    if (!stream) throw common::CRuntimeError("Cannot " + verb + " " + path);
}

// Appends one compressed run to its block file: the header and a table to
// be filled in come before the first run, the table after the last.
void Append(CFileState& file, const CBlockFileJob& job, const CRun& run, int iLevel, const uint8_t* pStreams,
            const std::vector<uint32_t>& sizes) {
    const uint32_t uCount = BlockCountOf(job.u64Size);
    const uint64_t u64TableSize = BlockFileTableSize(uCount);
    // The first run truncates the file and reserves the table as zeros, since the offsets are
    // known only after every run is compressed.
    if (run.uIndex == 0) {
        file.out.open(job.blocksPath, std::ios::binary | std::ios::trunc);
        common::CByteWriter header;
        header.Append(cBlockFileMagic, sizeof cBlockFileMagic);
        header.LE32(cuBlockFileVersion);
        header.LE32(static_cast<uint32_t>(cu64BlockSize));
        header.LE32(static_cast<uint32_t>(iLevel));
        header.LE64(job.u64Size);
        header.LE32(uCount);
        header.LE32(0);
        file.out.write(reinterpret_cast<const char*>(header.Bytes().data()), std::streamsize(header.Bytes().size()));
        const std::vector<char> table(static_cast<size_t>(u64TableSize), 0);
        file.out.write(table.data(), std::streamsize(table.size()));
        file.offsets.reserve(size_t(uCount) + 1);
        file.u64At = cuBlockFileHeaderSize + u64TableSize;
    }
    uint64_t u64Bytes = 0;
    for (uint32_t uSize : sizes) {
        // A block's offset is the running file position plus the sizes of the streams before it in
        // this run.
        file.offsets.push_back(file.u64At + u64Bytes);
        u64Bytes += uSize;
    }
    file.out.write(reinterpret_cast<const char*>(pStreams), std::streamsize(u64Bytes));
    file.u64At += u64Bytes;
    if (run.bLast) {
        file.offsets.push_back(file.u64At);
        std::vector<uint8_t> table(static_cast<size_t>(u64TableSize));
        for (size_t u = 0; u < file.offsets.size(); ++u) common::StoreLE64(&table[8 * u], file.offsets[u]);
        // Seeks back to the zero table just behind the 32-byte header and overwrites it with the N
        // + 1 offsets, the last being the file's end.
        file.out.seekp(static_cast<std::streamoff>(cuBlockFileHeaderSize));
        file.out.write(reinterpret_cast<const char*>(table.data()), std::streamsize(table.size()));
        file.out.close();
        Check(file.out, "write", job.blocksPath);
        std::error_code ec;
        namespace fs = std::filesystem;
        // Read-only for owner, group and others; a permission failure is ignored through ec.
        fs::permissions(job.blocksPath, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
        // The reset drops the offsets and leaves a closed stream in a good state, so the Check
        // below passes.
        file = CFileState();
    }
    Check(file.out, "write", job.blocksPath);
}

}  // namespace

CBlockFileWriter::CBlockFileWriter(int iLevel, unsigned uThreads)
    : m_iLevel(iLevel), m_uThreads(std::max(1u, uThreads)) {
    CBlockCompressor check(iLevel);  // an unusable level fails before any thread starts
}

void CBlockFileWriter::Write(const std::vector<CBlockFileJob>& jobs, const Progress& progress) const {
    const std::vector<CRun> runs = RunsOf(jobs);
    uint64_t u64Total = 0;
    for (const CBlockFileJob& job : jobs) u64Total += job.u64Size;
    std::vector<CFileState> files(jobs.size());
    std::mutex mutex;
    std::condition_variable cv;
    size_t uNextRun = 0;
    unsigned uRunning = 0;
    bool bStop = false;
    std::exception_ptr error;
    std::atomic<uint64_t> u64Done{0};

    auto work = [&] {
        CBlockCompressor compressor(m_iLevel);
        std::vector<uint8_t> streams;
        std::vector<uint32_t> sizes;
        std::ifstream in;
        // jobs.size() names no job, so the first run with blocks opens its file; the stream stays
        // open across consecutive runs of the same job.
        size_t uOpenJob = jobs.size();
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            if (bStop || uNextRun == runs.size()) return;
            const CRun& run = runs[uNextRun++];
            lock.unlock();

            const CBlockFileJob& job = jobs[run.uJob];
            // A zero-block run reads nothing, so an empty content file is never opened.
            if (uOpenJob != run.uJob && run.uCount != 0) {
                in.close();
                in.clear();
                in.rdbuf()->pubsetbuf(nullptr, 0);  // blocks are read straight into the scratch
                in.open(job.contentPath, std::ios::binary);
                Check(in, "read", job.contentPath);
                uOpenJob = run.uJob;
            }
            if (run.uCount != 0) in.seekg(static_cast<std::streamoff>(run.uFirst * cu64BlockSize));
            // Sized for the worst case of every block in the run, so Compress always has Bound
            // bytes free at &streams[uAt].
            streams.resize(size_t(run.uCount) * CBlockCompressor::Bound(cu64BlockSize));
            sizes.clear();
            size_t uAt = 0;
            for (uint32_t u = 0; u < run.uCount; ++u) {
                const uint64_t u64Offset = (uint64_t(run.uFirst) + u) * cu64BlockSize;
                const size_t uRaw = static_cast<size_t>(std::min(cu64BlockSize, job.u64Size - u64Offset));
                in.read(reinterpret_cast<char*>(compressor.Scratch()), static_cast<std::streamsize>(uRaw));
                Check(in, "read", job.contentPath);
                sizes.push_back(static_cast<uint32_t>(compressor.Compress(compressor.Scratch(), uRaw, &streams[uAt])));
                uAt += sizes.back();
                u64Done += uRaw;
            }

            lock.lock();
            CFileState& file = files[run.uJob];
            // Runs are claimed in order, so whichever thread holds run uIndex - 1 has already
            // claimed it and will raise uNextRun; this wait cannot block the run it depends on.
            cv.wait(lock, [&] { return bStop || file.uNextRun == run.uIndex; });
            // After an error the run waited for may never be appended, so the worker leaves.
            if (bStop) return;
            lock.unlock();
            // Outside the lock: no other thread touches this file while its uNextRun equals this
            // run's index.
            Append(file, job, run, m_iLevel, streams.data(), sizes);
            lock.lock();
            ++file.uNextRun;
            cv.notify_all();
        }
    };

    std::vector<std::thread> threads;
    // No more threads than runs; an empty job list starts none, and only the final progress call
    // follows.
    const unsigned uThreads = static_cast<unsigned>(std::min<size_t>(m_uThreads, runs.size()));
    for (unsigned u = 0; u < uThreads; ++u) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++uRunning;
        }
        threads.emplace_back([&] {
            try {
                work();
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
                bStop = true;
            }
            std::lock_guard<std::mutex> lock(mutex);
            --uRunning;
            cv.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Wakes every 200 ms to report progress, or at once when the last worker's notify finds
        // uRunning at 0.
        while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return uRunning == 0; })) {
            lock.unlock();
            if (progress) progress(u64Done.load(), u64Total);
            lock.lock();
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (error) std::rethrow_exception(error);
    if (progress) progress(u64Done.load(), u64Total);
}

}  // namespace netd
