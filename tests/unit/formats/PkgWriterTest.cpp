/*
 * Tests the package writer by packing a directory tree with WritePackage and reading the result
 * back through CPkgFile, and by checking the exact messages of the inputs it refuses. MakeData
 * supplies inputs that compress well or barely at all. ChunkLengths walks the length-prefixed
 * chunks in the raw file bytes, so the chunk layout is checked apart from the reader. Snapshot
 * compares the extracted tree with the input, directories included. The refusal test also checks
 * that a failed write leaves the earlier output file and no other file behind.
 */
#include "formats/CPkgWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "PkgTestSupport.h"
#include "formats/CPkgFile.h"
#include "core/ByteIO.h"
#include "support/TestSupport.h"

using korvotest::CTempDir;
using korvotest::ReadFile;
using korvotest::WriteFile;
using pkgtest::MessageOf;
using pkgtest::Snapshot;
namespace fs = std::filesystem;

namespace {

// Text-like data that compresses, or random bytes that do not.
std::string MakeData(size_t size, bool compressible, unsigned seed) {
    // The fixed seed makes each call repeat its bytes, so every run of a failing case sees the
    // same input.
    std::mt19937 random(seed);
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
        // A whole "record N;" piece is appended even when it runs past size, so the string can
        // overshoot here.
        if (compressible) data += "record " + std::to_string(random() % 500) + ";";
        else data += char(random());
    }
    // Trims that overshoot, so the length is exactly size; for example size 1 yields "r".
    data.resize(size);
    return data;
}

// Chunk lengths of an entry's data segment, read straight from the file.
std::vector<uint32_t> ChunkLengths(const std::string& pkgBytes, const common::CPkgFileTOCindex& entry) {
    std::vector<uint32_t> lengths;
    // The TOC offset points at the first 4-byte length prefix, not at compressed data.
    size_t at = entry.m_uOffset;
    uint64_t stored = 0;
    // The stored length counts chunk bytes only, not their prefixes, so at advances by 4 + n while
    // stored grows by n alone.
    while (stored < entry.m_uStoredLength) {
        uint32_t n = common::LoadLE32(reinterpret_cast<const uint8_t*>(pkgBytes.data() + at));
        lengths.push_back(n);
        stored += n;
        at += 4 + n;
    }
    return lengths;
}

}  // namespace

TEST(PkgWriter, RoundTripsFilesOfEverySizeThroughTheReader) {
    CTempDir dir;
    std::string input = dir / "input";
    fs::create_directories(input + "/deep/er/still");
    // Sizes sit just below, on and just past whole multiples of 32768, plus a size of 1, so chunk
    // splitting is tried at its edges.
    const std::vector<size_t> sizes = {1, 1000, 32768, 32769, 3 * 32768, 100001};
    for (size_t i = 0; i < sizes.size(); ++i) {
        WriteFile(input + "/text" + std::to_string(sizes[i]), MakeData(sizes[i], true, unsigned(i)));
        WriteFile(input + "/deep/random" + std::to_string(sizes[i]), MakeData(sizes[i], false, unsigned(i)));
    }
    WriteFile(input + "/deep/er/still/leaf.txt", "leaf");
    WriteFile(input + "/readonly.txt", "cannot change me");
    // A read-only input must still be packed and its content extracted.
    ASSERT_EQ(::chmod((input + "/readonly.txt").c_str(), 0444), 0);

    // Level 0 stores without compressing, so random data shows that a chunk of incompressible data
    // still stays within cuPkgMaxChunkSize.
    for (int level : {0, 1, 9}) {
        SCOPED_TRACE("level " + std::to_string(level));
        std::string pkgPath = dir / ("out" + std::to_string(level) + ".pkg");
        common::WritePackage(pkgPath, {input}, level);
        std::string bytes = ReadFile(pkgPath);
        common::CPkgFile pkg(pkgPath);
        EXPECT_EQ(pkg.GetHeader().m_iCompressionLevel, level);
        // Two files per size plus leaf.txt and readonly.txt, 6 * 2 + 2 = 14; directories get no
        // entries of their own.
        ASSERT_EQ(pkg.GetNumFiles(), 2 * sizes.size() + 2);
        std::vector<std::string> names;
        pkg.GetFileNames(names);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        for (const common::CPkgFileTOCindex& entry : pkg.GetTOC()) {
            SCOPED_TRACE(entry.m_Name);
            // Entry names are paths relative to the input directory, so joining them to input
            // finds the source file.
            EXPECT_EQ(entry.m_uUncompressedLength, fs::file_size(input + "/" + entry.m_Name));
            std::vector<uint32_t> chunks = ChunkLengths(bytes, entry);
            // The chunk count is the length divided by the block size, rounded up, so a length one
            // byte past a whole number of blocks needs one more chunk.
            EXPECT_EQ(chunks.size(), (entry.m_uUncompressedLength + common::cuCompressionBlkSize - 1) /
                                         common::cuCompressionBlkSize);
            uint64_t sum = 0;
            for (uint32_t n : chunks) {
                EXPECT_LE(n, common::cuPkgMaxChunkSize);
                sum += n;
            }
            EXPECT_EQ(sum, entry.m_uStoredLength);
        }
        std::string out = dir / ("extracted" + std::to_string(level));
        fs::create_directory(out);
        pkg.ExtractAll(out);
        // Snapshot lists directories as "<dir>", so extraction must also recreate deep/er/still.
        EXPECT_EQ(Snapshot(out), Snapshot(input));
    }
}

// What the format cannot hold, or what would be ambiguous, is refused; the
// previous package at the output path stays and no temporary file is left.
TEST(PkgWriter, RefusesWhatThePackageCannotHold) {
    CTempDir dir;
    std::string work = dir / "work";
    fs::create_directories(work + "/a");
    fs::create_directories(work + "/b");
    WriteFile(work + "/a/same.txt", "a");
    WriteFile(work + "/b/same.txt", "b");
    WriteFile(work + "/empty", "");
    // Names of 259 and 260 bytes (a single file name cannot be that long).
    const std::string cLongest = std::string(200, 'n') + "/" + std::string(58, 'm');
    const std::string cTooLong = std::string(200, 'n') + "/" + std::string(59, 'm');
    // Each of these directories is passed as an input, so its own name is left out: the entry
    // names are cLongest and cTooLong, 259 and 260 bytes.
    for (const std::string& name : {"longest/" + cLongest, "toolong/" + cTooLong}) {
        fs::create_directories(fs::path(work + "/" + name).parent_path());
        WriteFile(work + "/" + name, "long name");
    }
    WriteFile(work + "/back\\slash", "x");
    std::string out = dir / "out.pkg";
    WriteFile(out, "previous package");
    struct Case {
        const char* what;
        std::function<void()> run;
        std::string message;
    };
    std::vector<Case> cases = {
        {"empty file", [&] { common::WritePackage(out, {work + "/empty"}); },
         "cannot store " + work + "/empty: a package entry cannot be empty (readers refuse a length of 0)"},
        {"same name twice", [&] { common::WritePackage(out, {work + "/a", work + "/b"}); },
         "duplicate pkg entry 'same.txt' (" + work + "/a/same.txt and " + work + "/b/same.txt)"},
        {"name too long", [&] { common::WritePackage(out, {work + "/toolong"}); },
         "cannot store " + work + "/toolong/" + cTooLong + ": its name is longer than 259 bytes"},
        {"unsafe name", [&] { common::CPkgWriter().AddFile(work + "/a/same.txt", "../same.txt"); },
         "cannot store " + work + "/a/same.txt as '../same.txt' (the name has a '..' component)"},
        {"level 10", [&] { common::WritePackage(out, {work + "/a"}, 10); }, "invalid pkg compression level 10 (0 to 9)"},
        {"missing input", [&] { common::WritePackage(out, {work + "/none"}); }, "input " + work + "/none does not exist"},
    };
    // Only where "\\" is no separator can a file name hold one.
    if (fs::is_regular_file(work + "/back\\slash"))
        cases.push_back({"backslash in a name", [&] { common::WritePackage(out, {dir.Path()}); },
                         "cannot store " + work + "/back\\slash: its name contains a backslash"});
    // Each case must throw its exact message and leave the old file at out untouched.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MessageOf(c.run), c.message);
        EXPECT_EQ(ReadFile(out), "previous package");
    }
    // Only work and out.pkg remain, so no refused write left a temporary file in dir.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);  // work, out.pkg

    // After all the refusals, a 259-byte name is still accepted, and the entry name omits the
    // "longest" input directory.
    common::WritePackage(out, {work + "/longest"});
    EXPECT_EQ(common::CPkgFile(out).GetTOC()[0].m_Name, cLongest);
}
