// Feeds arbitrary bytes to the package reader as a file: open, list, and
// extract into a scratch directory when the announced sizes are small.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "formats/CPkgFile.h"
#include "core/CRuntimeError.h"

namespace {

namespace fs = std::filesystem;

// A directory of this process, removed when the process exits normally.
struct CScratchDir {
    CScratchDir() {
        // Memory-backed when the system has it: every input is written out.
        std::error_code ec;
        fs::path root = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        m_Path = root / ("korvo-pkg-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(m_Path);
    }
    ~CScratchDir() {
        std::error_code ec;
        fs::remove_all(m_Path, ec);
    }
    fs::path m_Path;
};

const fs::path& ScratchDir() {
    static const CScratchDir s_Dir;
    return s_Dir.m_Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path pkgPath = ScratchDir() / "input.pkg";
    const fs::path outDir = ScratchDir() / "out";
    if (FILE* f = std::fopen(pkgPath.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    std::error_code ec;
    fs::remove_all(outDir, ec);
    fs::create_directories(outDir, ec);
    try {
        common::CPkgFile pkg(pkgPath.string());
        pkg.SetDurableWrites(false);  // a scratch directory
        std::vector<std::string> names;
        pkg.GetFileNames(names);
        uint64_t uTotal = 0;
        for (const common::CPkgFileTOCindex& entry : pkg.GetTOC()) uTotal += entry.m_uUncompressedLength;
        // Each entry's output is capped by its announced length; keep the
        // disk traffic per input small.
        if (uTotal <= (1u << 20)) pkg.ExtractAll(outDir.string());
    } catch (const common::CRuntimeError&) {
    }
    return 0;
}
