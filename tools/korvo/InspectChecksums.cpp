// korvo inspect checksums FILE [--key HEX]: shows a checksum block's counts,
// each file id's block checksums and the state of its signature.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Commands.h"
#include "formats/CCacheFileFixedChecksum.h"
#include "formats/CFileIdChecksumTable.h"

namespace {

// Checksums shown per line.
constexpr size_t cuPerLine = 8;

// Reads and parses the block, prints its counts, then each file id's checksums, then the state of
// the signature. It returns 1 only when a key was given and the signature does not match it.
int Run(const std::string& file, const std::string& key) {
    const std::vector<uint8_t> bytes = korvo::ReadInputFile(file);
    std::unique_ptr<Varn::CFileIdChecksumTable> pTable;
    try {
        // Parse errors from the table are turned into a runtime_error that names the file.
        pTable = std::make_unique<Varn::CFileIdChecksumTable>(bytes.data(), bytes.size());
    } catch (const common::CRuntimeError& e) {
        throw std::runtime_error(file + " is not a checksum block: " + e.what());
    }
    const Varn::CFileIdChecksumTable& table = *pTable;
    std::printf("checksums: %s\n", korvo::Printable(file).c_str());
    std::printf("%u file ids, %u checksums, %zu bytes\n", unsigned(table.GetFileCount()),
                unsigned(table.GetChecksumCount()), bytes.size());
    std::vector<uint32_t> checksums;
    for (uint32_t uFileId = 0; uFileId < table.GetFileCount(); ++uFileId) {
        const uint32_t uCount = table.GetChecksumCountOf(uFileId);
        std::printf("file id %u: %u checksum%s", unsigned(uFileId), unsigned(uCount), uCount == 1 ? "" : "s");
        checksums.clear();
        // GetChecksums is called only for ids that have checksums; ids without any print just
        // their count line.
        if (uCount != 0) table.GetChecksums(uFileId, checksums);
        for (size_t i = 0; i < checksums.size(); ++i)
            std::printf("%s0x%08x", i % cuPerLine == 0 ? "\n   " : " ", unsigned(checksums[i]));
        std::printf("\n");
    }

    const uint8_t* pSignature = table.GetSignature();
    bool bPresent = false;
    // The signature counts as present if any of its bytes is non-zero.
    for (uint32_t i = 0; i < common::cuSizeofDigitalSignature; ++i) bPresent = bPresent || pSignature[i] != 0;
    if (!bPresent) {
        std::printf("signature: none (all zero; clients accept the block unverified)\n");
    } else if (key.empty()) {
        std::printf("signature: present, no key given\n");
    } else if (Varn::CCacheFileFixedChecksum::VerifySignature(table, key)) {
        std::printf("signature: verified\n");
    } else {
        std::printf("signature: not verified (it does not match the key)\n");
        return 1;
    }
    return 0;
}

korvo::CCommandRegistrar s_InspectChecksums("inspect", [](CLI::App& inspect, int& exitCode) {
    auto* command = inspect.add_subcommand(
        "checksums", "Show a signed checksum block: counts, each file id's block checksums, and whether the "
                     "signature verifies with the application's public key");
    // The option values live in shared_ptrs that the callback holds, so they still exist when it
    // runs after parsing.
    auto file = std::make_shared<std::string>();
    auto key = std::make_shared<std::string>();
    command->add_option("FILE", *file, "The checksum block file")->required();
    command->add_option("--key", *key, "The application's RSA public key: hex of its DER SubjectPublicKeyInfo");
    command->callback([&exitCode, file, key] { exitCode = Run(*file, *key); });
});

}  // namespace
