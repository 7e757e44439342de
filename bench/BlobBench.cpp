// Multi-field blob: parsing and indexing a 10,000-field image, and looking up
// a field in it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "blob/CMultiFieldBlob.h"

using common::CMultiFieldBlob;

namespace {

// The image builder and the lookup probes both derive names from an index below this count as i *
// 7919 + 1, so every probe names a field in the image.
constexpr uint32_t cuFields = 10000;

// Numeric names in shuffled order, 16 bytes of data each (about 280 KB).
const std::vector<uint8_t>& TenThousandFieldImage() {
    // Built once on first use and shared by the benchmarks, so its cost falls outside every timed
    // loop.
    static const std::vector<uint8_t> image = [] {
        std::vector<uint32_t> names(cuFields);
        for (uint32_t i = 0; i < cuFields; ++i) names[i] = i * 7919u + 1;
        // A fixed seed gives the same shuffled order, and so the same image, on every run.
        std::shuffle(names.begin(), names.end(), std::mt19937(42));
        CMultiFieldBlob blob(cuFields, 1 << 20);
        uint8_t data[16] = {};
        for (uint32_t name : names) {
            data[0] = uint8_t(name);
            blob.AddField(name, data, sizeof data);
        }
        return blob.GetSerializedImageCopy();
    }();
    return image;
}

void BM_ParseAndIndex10000Fields(benchmark::State& state) {
    const auto& image = TenThousandFieldImage();
    for (auto _ : state) {
        // Each iteration builds a new blob from the same image, so the timed work is parsing and
        // indexing all 10,000 fields.
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()), cuFields, 0);
        benchmark::DoNotOptimize(blob.GetNumFields());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}
BENCHMARK(BM_ParseAndIndex10000Fields)->Unit(benchmark::kMicrosecond);

void BM_LookupFieldIn10000(benchmark::State& state) {
    const auto& image = TenThousandFieldImage();
    CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()), cuFields, 0);
    std::mt19937 random(7);
    std::vector<uint32_t> probes(4096);
    // Probes are drawn before timing starts; index 3, for example, gives name 3 * 7919 + 1 =
    // 23758.
    for (auto& p : probes) p = uint32_t(random() % cuFields) * 7919u + 1;
    size_t i = 0;
    for (auto _ : state) {
        uint32_t n = 0;
        // Masking with 4095 cycles through the 4096 probes, since that count is a power of two.
        benchmark::DoNotOptimize(blob.FindField(probes[i++ & 4095], &n));
    }
}
BENCHMARK(BM_LookupFieldIn10000);

void BM_AddField(benchmark::State& state) {
    uint8_t data[16] = {};
    for (auto _ : state) {
        CMultiFieldBlob blob(0, 64 * 1024);
        // Multiplying by 2654435761 spreads consecutive names over the 32-bit range, wrapping
        // modulo 2^32.
        for (uint32_t name = 0; name < 1000; ++name) blob.AddField(name * 2654435761u, data, sizeof data);
        benchmark::DoNotOptimize(blob.GetSizeOfSerializedBlob());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_AddField)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
