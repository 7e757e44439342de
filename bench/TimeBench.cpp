// Packing and unpacking of times and their text form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "time/CTime.h"
#include "time/CUnpackedTime.h"

namespace {

// Moments spread over the whole calendar, so that the month lookup does not
// always hit the same table entries.
std::vector<int64_t> Moments() {
    // The xorshift steps below are deterministic, so every case and every run sees the same 1024
    // moments. Taking each modulo span keeps them non-negative after the cast.
    std::vector<int64_t> moments;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const uint64_t span = 3652059ull * 86400000000ull;
    for (int i = 0; i < 1024; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        moments.push_back(static_cast<int64_t>(state % span));
    }
    return moments;
}

// The 1024 times are unpacked before the loop, so only building a CTime from an unpacked time and
// reading its microseconds is timed.
void BM_Pack(benchmark::State& state) {
    std::vector<BSL::CUnpackedTime> times;
    for (int64_t m : Moments()) times.push_back(BSL::CTime(m).Unpack());
    size_t i = 0;
    for (auto _ : state) {
        // Masking with 1023 cycles through the 1024 entries because 1024 is a power of two: when i
        // reaches 1024, entry 0 is read again.
        benchmark::DoNotOptimize(BSL::CTime(times[i++ & 1023]).GetMicroseconds());
    }
    // One conversion is counted per iteration, so the reported rate is conversions per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pack);

void BM_Unpack(benchmark::State& state) {
    std::vector<int64_t> moments = Moments();
    size_t i = 0;
    for (auto _ : state) {
        BSL::CUnpackedTime t = BSL::CTime(moments[i++ & 1023]).Unpack();
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Unpack);

void BM_ToString(benchmark::State& state) {
    std::vector<BSL::CUnpackedTime> times;
    for (int64_t m : Moments()) times.push_back(BSL::CTime(m).Unpack(static_cast<uint32_t>(state.range(0))));
    // ToString writes into this fixed buffer of cuMaxTextLength chars. ClobberMemory after each
    // call keeps those writes from being dropped as unused.
    char buffer[BSL::CUnpackedTime::cuMaxTextLength];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(times[i++ & 1023].ToString(std::span<char>(buffer)));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToString)->Arg(0)->Arg(2);

void BM_FromString(benchmark::State& state) {
    std::vector<std::string> texts;
    // The texts are formatted with the same argument the case was registered with, so parsing is
    // timed on both forms that ToString yields for 0 and 2.
    for (int64_t m : Moments()) texts.push_back(BSL::CTime(m).ToString(static_cast<uint32_t>(state.range(0))));
    size_t i = 0;
    for (auto _ : state) {
        BSL::CUnpackedTime t = BSL::CUnpackedTime::FromString(texts[i++ & 1023]);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromString)->Arg(0)->Arg(2);

// Text to packed time and back, the path of a stored time value.
void BM_TextRoundTrip(benchmark::State& state) {
    std::vector<std::string> texts;
    for (int64_t m : Moments()) texts.push_back(BSL::CTime(m).ToString(2));
    size_t i = 0;
    for (auto _ : state) {
        // Each iteration parses, packs into a CTime and formats again, so the measured time covers
        // both directions.
        BSL::CTime t(BSL::CUnpackedTime::FromString(texts[i++ & 1023]));
        std::string back = t.ToString(2);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextRoundTrip);

}  // namespace

BENCHMARK_MAIN();
