// The block checksum that verification computes for every 32 KiB of an
// installed file, over data already in memory: the most any verification of
// a cached tree can reach, on one thread and on two (bench/perf_table.sh
// prints the two-thread figure as the checksum limit).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "formats/ContentChecksums.h"

namespace {

// Larger than the processor's caches, as a tree of files is.
constexpr size_t cuBufferSize = size_t(64) << 20;

const std::vector<uint8_t>& Content() {
    static const std::vector<uint8_t> s_Content = [] {
        std::vector<uint8_t> content(cuBufferSize);
        std::mt19937_64 random(1);
        for (uint8_t& b : content) b = uint8_t(random());
        return content;
    }();
    return s_Content;
}

void BM_BlockChecksum(benchmark::State& state) {
    const std::vector<uint8_t>& content = Content();
    for (auto _ : state) {
        uint32_t uSum = 0;
        for (size_t u = 0; u < content.size(); u += Varn::cuChecksumBlockSize)
            uSum ^= Varn::BlockChecksum(content.data() + u, Varn::cuChecksumBlockSize);
        benchmark::DoNotOptimize(uSum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}
BENCHMARK(BM_BlockChecksum)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
