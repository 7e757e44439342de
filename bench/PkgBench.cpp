// Package archives: extraction speed, and the helper commands that
// bench/pkg_vs_unzip.sh uses to compare it with unzip.
//
//   PkgBench gen DIR MIB FILES SEED     writes FILES files of MIB MiB in total:
//                                       text, structured binary, already
//                                       compressed and mixed content
//   PkgBench create OUT.pkg DIR LEVEL   packs DIR at a compression level
//   PkgBench extract PKG DIR [--no-fsync]  extracts, printing the seconds taken
//   PkgBench [benchmark flags]          runs the Google Benchmark cases
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "formats/CPkgFile.h"
#include "formats/CPkgWriter.h"

namespace {

namespace fs = std::filesystem;

// Words for text-like files (sources, configuration, logs).
const char* const cWords[] = {"update", "depot", "version", "manifest", "server", "client", "content", "file",
                              "checksum", "error", "config", "return", "while", "if", "else", "const", "int",
                              "string", "the", "of", "and", "to", "in", "for", "0", "1", "256", "0x7f", "{", "}",
                              "(", ")", ";", "=", "+", "->", "::", "//", "#include", "std::vector"};

void AppendText(std::string& out, size_t size, std::mt19937_64& random) {
    while (out.size() < size) {
        int words = 3 + int(random() % 12);
        out.append(random() % 4, ' ');
        for (int i = 0; i < words; ++i) {
            out += cWords[random() % (sizeof cWords / sizeof cWords[0])];
            out += i + 1 < words ? ' ' : '\n';
        }
    }
}

// Fixed-size records: small counters, flags, a few random fields, padding;
// roughly what executables' tables and game data files look like.
void AppendStructured(std::string& out, size_t size, std::mt19937_64& random) {
    uint32_t counter = uint32_t(random());
    while (out.size() < size) {
        uint8_t record[32] = {};
        std::memcpy(record, &counter, 4);
        counter += 1 + uint32_t(random() % 3);
        uint64_t field = random();
        std::memcpy(record + 4, &field, 3 + random() % 6);
        record[16] = uint8_t(random() % 4);
        record[20] = 0x90;
        record[24] = uint8_t(counter);
        out.append(reinterpret_cast<const char*>(record), sizeof record);
    }
}

void AppendRandom(std::string& out, size_t size, std::mt19937_64& random) {
    while (out.size() < size) {
        uint64_t v = random();
        out.append(reinterpret_cast<const char*>(&v), 8);
    }
}

std::string MakeFile(size_t size, int kind, std::mt19937_64& random) {
    std::string data;
    data.reserve(size + 64);
    switch (kind) {
        case 0: AppendText(data, size, random); break;
        case 1: AppendStructured(data, size, random); break;
        case 2: AppendRandom(data, size, random); break;  // textures, audio, archives
        default:  // mixed: compressed blocks between tables and text
            while (data.size() < size) {
                size_t block = 4096 + random() % 65536;
                int part = int(random() % 3);
                if (part == 0) AppendText(data, data.size() + block, random);
                else if (part == 1) AppendStructured(data, data.size() + block, random);
                else AppendRandom(data, data.size() + block, random);
            }
    }
    data.resize(size);
    return data;
}

int Generate(const std::string& dir, double mib, int files, unsigned seed) {
    std::mt19937_64 random(seed);
    // Log-uniform sizes from 1 KiB to 8 MiB, scaled to the requested total.
    std::vector<double> weights(static_cast<size_t>(files));
    const double cLow = std::log(1024.0);
    const double cHigh = std::log(8.0 * 1024 * 1024);
    double sum = 0;
    for (double& w : weights) {
        w = std::exp(cLow + (cHigh - cLow) * double(random() % 100000) / 100000.0);
        sum += w;
    }
    const double total = mib * 1024 * 1024;
    size_t written = 0;
    for (int i = 0; i < files; ++i) {
        size_t size = i + 1 == files ? size_t(total) - written : std::max<size_t>(1, size_t(weights[size_t(i)] / sum * total));
        written += size;
        // 35% text, 30% structured, 20% already compressed, 15% mixed.
        int pick = int(random() % 100);
        int kind = pick < 35 ? 0 : pick < 65 ? 1 : pick < 85 ? 2 : 3;
        static const char* const cExtensions[] = {".txt", ".dat", ".pak", ".bin"};
        fs::path path = fs::path(dir) / ("dir" + std::to_string(i % 7)) / ("sub" + std::to_string(i % 3)) /
                        ("file" + std::to_string(i) + cExtensions[kind]);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << MakeFile(size, kind, random);
    }
    return 0;
}

int Extract(const std::string& pkgPath, const std::string& dir, bool durable) {
    auto start = std::chrono::steady_clock::now();
    fs::create_directories(dir);
    common::CPkgFile pkg(pkgPath);
    pkg.SetDurableWrites(durable);
    pkg.ExtractAll(dir);
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", seconds.count());
    return 0;
}

// Extraction of a small package into a scratch directory.
void BM_ExtractAll(benchmark::State& state) {
    fs::path work = fs::temp_directory_path() / ("korvo-pkgbench-" + std::to_string(::getpid()));
    fs::remove_all(work);
    Generate((work / "in").string(), 8, 20, 1);
    common::WritePackage((work / "p.pkg").string(), {(work / "in").string()}, int32_t(state.range(0)));
    common::CPkgFile pkg((work / "p.pkg").string());
    pkg.SetDurableWrites(false);
    for (auto _ : state) pkg.ExtractAll((work / "in").string());
    state.SetBytesProcessed(int64_t(state.iterations()) * 8 * 1024 * 1024);
    fs::remove_all(work);
}
BENCHMARK(BM_ExtractAll)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "gen" && argc == 6) return Generate(argv[2], std::atof(argv[3]), std::atoi(argv[4]), unsigned(std::atoi(argv[5])));
        if (mode == "create" && argc == 5) {
            common::WritePackage(argv[2], {argv[3]}, std::atoi(argv[4]));
            return 0;
        }
        if (mode == "extract" && (argc == 4 || argc == 5))
            return Extract(argv[2], argv[3], !(argc == 5 && std::string(argv[4]) == "--no-fsync"));
        if (!mode.empty() && mode[0] != '-') {
            std::fprintf(stderr, "usage: PkgBench gen DIR MIB FILES SEED | create OUT DIR LEVEL | extract PKG DIR [--no-fsync]\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PkgBench: %s\n", e.what());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
