// Setting and getting one value in a registry file that holds 10,000 values.
//
// Per-operation forms open, map, flush, cut and close the file and take the
// cross-process lock on every call, as the registry does between operations;
// the held-key forms keep the file open and measure the key and value code.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "blob/CBlobRegistry.h"

namespace {

constexpr int ciValues = 10000;

// One registry file for the whole run, filled once.
class CBenchRegistry {
public:
    CBenchRegistry() {
        m_Dir = (std::filesystem::temp_directory_path() / ("korvo-registry-bench-" + std::to_string(std::random_device{}())))
                    .string();
        std::filesystem::create_directory(m_Dir);
        m_File = m_Dir + "/Bench.blob";
        m_pRegistry = std::make_unique<common::CBlobRegistry>(m_File, false, 1000);
        common::KeyPtr top = m_pRegistry->OpenKey("");
        for (int i = 0; i < ciValues; ++i) {
            std::string name = "Value" + std::to_string(i);
            if (i % 2 == 0) top->SetNumberValue(name, uint32_t(i));
            else top->SetStringValue(name, "text of value " + std::to_string(i));
        }
    }
    ~CBenchRegistry() {
        m_pRegistry.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    common::CBlobRegistry& Registry() { return *m_pRegistry; }
    uint64_t FileSize() const { return std::filesystem::file_size(m_File); }

private:
    std::string m_Dir, m_File;
    std::unique_ptr<common::CBlobRegistry> m_pRegistry;
};

CBenchRegistry& Bench() {
    static CBenchRegistry s_Bench;
    return s_Bench;
}

void BM_SetNumberValue(benchmark::State& state) {
    auto& registry = Bench().Registry();
    uint32_t i = 0;
    for (auto _ : state) registry.SetNumberValue("", "Value5000", ++i);
    state.counters["file_bytes"] = double(Bench().FileSize());
}
BENCHMARK(BM_SetNumberValue)->Unit(benchmark::kMicrosecond);

void BM_GetNumberValue(benchmark::State& state) {
    auto& registry = Bench().Registry();
    for (auto _ : state) benchmark::DoNotOptimize(registry.ReadNumberValue("", "Value5000"));
}
BENCHMARK(BM_GetNumberValue)->Unit(benchmark::kMicrosecond);

void BM_SetNumberValueHeldKey(benchmark::State& state) {
    common::KeyPtr top = Bench().Registry().OpenKey("");
    uint32_t i = 0;
    for (auto _ : state) top->SetNumberValue("Value5000", ++i);
}
BENCHMARK(BM_SetNumberValueHeldKey)->Unit(benchmark::kMicrosecond);

void BM_GetNumberValueHeldKey(benchmark::State& state) {
    common::KeyPtr top = Bench().Registry().OpenKey("");
    for (auto _ : state) benchmark::DoNotOptimize(top->ReadNumberValue("Value5000"));
}
BENCHMARK(BM_GetNumberValueHeldKey)->Unit(benchmark::kMicrosecond);

void BM_SetStringValueHeldKey(benchmark::State& state) {
    common::KeyPtr top = Bench().Registry().OpenKey("");
    uint32_t i = 0;
    for (auto _ : state) top->SetStringValue("Value5001", "text " + std::to_string(++i % 1000));
}
BENCHMARK(BM_SetStringValueHeldKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
