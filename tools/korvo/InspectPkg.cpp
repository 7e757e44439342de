// korvo inspect pkg FILE: shows a package archive's header and its table of
// contents, one entry per line in table order (the order of extraction).
#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "formats/CPkgFile.h"
#include "core/RelativeName.h"

namespace {

// The package is opened and read through CPkgFile; the entries are printed in the order of its
// table of contents, followed by a totals row.
int Run(const std::string& file) {
    common::CPkgFile pkg(file);
    const common::CPkgFileHdr& header = pkg.GetHeader();
    std::printf("package: %s\n", file.c_str());
    std::printf("format version %u, compression level %d, %u file%s, table of contents at offset %u\n",
                unsigned(header.m_u8Version), int(header.m_iCompressionLevel), unsigned(header.m_uNumFiles),
                header.m_uNumFiles == 1 ? "" : "s", unsigned(pkg.GetTOCStart()));
    std::printf("%12s %12s %12s  %s\n", "uncompressed", "stored", "offset", "name");
    // The totals are 64-bit, so adding up many 32-bit lengths cannot wrap.
    uint64_t uUncompressed = 0;
    uint64_t uStored = 0;
    for (const common::CPkgFileTOCindex& entry : pkg.GetTOC()) {
        std::printf("%12u %12u %12u  %s\n", unsigned(entry.m_uUncompressedLength), unsigned(entry.m_uStoredLength),
                    unsigned(entry.m_uOffset), common::PrintableName(entry.m_Name).c_str());
        uUncompressed += entry.m_uUncompressedLength;
        uStored += entry.m_uStoredLength;
    }
    // The totals row leaves the offset column blank and labels itself "total".
    std::printf("%12llu %12llu %12s  total\n", static_cast<unsigned long long>(uUncompressed),
                static_cast<unsigned long long>(uStored), "");
    return 0;
}

korvo::CCommandRegistrar s_InspectPkg("inspect", [](CLI::App& inspect, int& exitCode) {
    auto* command = inspect.add_subcommand(
        "pkg", "List a package archive (.pkg): header, then each entry's uncompressed and stored size, data "
               "offset and name, in the order extraction writes them");
    // The file name lives in a shared_ptr that the callback holds, so it outlives this setup
    // lambda.
    auto file = std::make_shared<std::string>();
    command->add_option("FILE", *file, "The package file")->required();
    command->callback([&exitCode, file] { exitCode = Run(*file); });
});

}  // namespace
