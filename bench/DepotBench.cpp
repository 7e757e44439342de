// Depot installation hot paths without a network: checking an existing file
// against the signed checksum table (read plus Adler-32 and CRC-32 per 32 KiB
// block) next to reading the same file alone, and the exclusion test of
// typical paths against typical patterns.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "session/CBlockingSession.h"
#include "formats/CChecksumTableWriter.h"
#include "install/CDepotDownloader.h"
#include "formats/CFileIdChecksumTable.h"
#include "formats/ExcludeList.h"
#include "platform/InstallDirectory.h"

namespace {

constexpr size_t cuFileSize = 32u << 20;

// A temporary directory holding one file of random bytes, and its table.
struct CFixture {
    CFixture() {
        char pattern[] = "/tmp/depotbench.XXXXXX";
        m_Dir = mkdtemp(pattern);
        std::mt19937_64 random(1);
        std::string content(cuFileSize, '\0');
        for (char& c : content) c = char(random());
        std::FILE* pFile = std::fopen((m_Dir + "/file.bin").c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), pFile);
        std::fclose(pFile);
        Varn::CChecksumTableWriter writer;
        writer.AddBytes(0, content.data(), content.size());
        m_Block = writer.BuildUnsigned();
        m_Directory.Open(m_Dir);
    }
    ~CFixture() {
        ::unlink((m_Dir + "/file.bin").c_str());
        ::rmdir(m_Dir.c_str());
    }
    std::string m_Dir;
    std::vector<uint8_t> m_Block;
    platform::CInstallDirectory m_Directory;
};

CFixture& Fixture() {
    static CFixture s_Fixture;
    return s_Fixture;
}

void BM_VerifyExistingFile(benchmark::State& state) {
    CFixture& f = Fixture();
    Varn::CFileIdChecksumTable table(f.m_Block.data(), f.m_Block.size());
    Varn::CSClient::CBlockingSession session;  // not connected: verification reads only the disk
    Varn::CTransferOptions options;
    options.uCheckThreads = 1;
    Varn::CDepotDownloader checker(f.m_Directory, table, session, {}, options, {});
    const std::vector<Varn::CDepotFileJob> files{{"file.bin", "file.bin", 0, cuFileSize}};
    for (auto _ : state) {
        if (!checker.FindMismatches(files).empty()) state.SkipWithError("no match");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cuFileSize));
}
BENCHMARK(BM_VerifyExistingFile)->Unit(benchmark::kMillisecond);

// The same reads without checksums: what verification costs on top.
void BM_ReadFileOnly(benchmark::State& state) {
    CFixture& f = Fixture();
    std::vector<uint8_t> buffer(32768);
    for (auto _ : state) {
        int error = 0;
        std::FILE* pFile = f.m_Directory.OpenRegularFile("file.bin", error);
        while (std::fread(buffer.data(), 1, buffer.size(), pFile) == buffer.size()) {
        }
        std::fclose(pFile);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cuFileSize));
}
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond);

void BM_ExcludeTest(benchmark::State& state) {
    const std::vector<std::string> patterns = Varn::ParseExcludeList(
        "# user content\nmaps\\custom\\\ncfg\\config.cfg,user settings\nsave\\*\n*.log\n"
        "screenshots\\\ndownloads\\[a-z]*.tmp\n!*.vpk\n",
        true);
    std::vector<std::string> paths;
    for (int i = 0; i < 1000; ++i)
        paths.push_back("materials\\models\\props_" + std::to_string(i) + "\\texture_" + std::to_string(i * 7) +
                        ".vtf");
    for (auto _ : state) {
        size_t uExcluded = 0;
        for (const std::string& path : paths) uExcluded += Varn::IsExcluded(path, patterns) ? 1 : 0;
        benchmark::DoNotOptimize(uExcluded);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(paths.size()));
}
BENCHMARK(BM_ExcludeTest);

}  // namespace

BENCHMARK_MAIN();
