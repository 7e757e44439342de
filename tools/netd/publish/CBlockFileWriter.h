// Writes the block files (layout in CBlockFile.h) of many stored files at
// once, for depot publish.
//
// The work is cut into runs of up to cuBlocksPerRun blocks of one file;
// worker threads take runs in order, each compresses its run into a buffer
// of its own with a compressor of its own, then appends it to its file once
// every earlier run of that file is in. So one large file keeps every core
// busy as well as many small ones do, and the streams of a file stay in
// block order. Memory: one run's streams per thread.
//
// A block file is written in place (the caller writes into a directory that
// is renamed into service only once everything is in) and made read-only.
//
// Write throws common::CRuntimeError naming the file when one cannot be read
// or written, after every thread has stopped. Not thread-safe itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace netd {

struct CBlockFileJob {
    std::string contentPath;  // the stored file
    std::string blocksPath;   // its block file, made anew
    uint64_t u64Size = 0;     // bytes of the stored file
};

class CBlockFileWriter {
public:
    static constexpr uint32_t cuBlocksPerRun = 256;

    // iLevel: zlib level 0..9; uThreads: at least 1.
    CBlockFileWriter(int iLevel, unsigned uThreads);

    // Called about every 200 ms while Write runs, and once at the end, with
    // the content bytes done and in all.
    using Progress = std::function<void(uint64_t u64Done, uint64_t u64Total)>;

    void Write(const std::vector<CBlockFileJob>& jobs, const Progress& progress) const;

private:
    int m_iLevel;
    unsigned m_uThreads;
};

}  // namespace netd
