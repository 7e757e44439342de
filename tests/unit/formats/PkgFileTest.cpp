/*
 * Tests the pkg package reader CPkgFile and the writer WritePackage on real files in a temporary
 * directory. A package as built here is a run of data segments, each a 4-byte chunk length
 * followed by a zlib stream. Next comes a table of contents with a name, lengths, an offset and a
 * name length per entry, and a short header ends the file. The golden bytes and BuildRawPkg give
 * exact inputs, and damaged copies pin each refusal message. Extraction tests compare Snapshot of
 * the target tree before and after. They prove that a failure changes nothing, that escaping names
 * are refused before any write, and that links, read-only files, previous-version leftovers and
 * stale temporary files are handled.
 */
#include "formats/CPkgFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "formats/CPkgWriter.h"
#include "core/CRuntimeError.h"
#include "PkgTestSupport.h"
#include "support/TestSupport.h"
#include "core/RelativeName.h"

using korvotest::CChangeDir;
using korvotest::CTempDir;
using korvotest::ReadFile;
using korvotest::WriteFile;
using pkgtest::BuildRawPkg;
using pkgtest::MessageOf;
using pkgtest::PutLE32;
using pkgtest::Snapshot;
namespace fs = std::filesystem;

namespace {

// One entry "a.txt" holding "hi", stored at compression level 0.
const std::string cGolden = std::string(
    "\x0d\x00\x00\x00"                                      // chunk length 13
    "\x78\x01\x01\x02\x00\xfd\xff" "hi" "\x01\x3b\x00\xd2"  // zlib stream (stored block)
    "a.txt\x00"                                             // table of contents at 17
    "\x02\x00\x00\x00"                                      // uncompressed length
    "\x0d\x00\x00\x00"                                      // stored length: 13, not 17
    "\x00\x00\x00\x00"                                      // offset
    "\x06\x00\x00\x00"                                      // name length
    "\x00"                                                  // header: version
    "\x00\x00\x00\x00"                                      // compression level
    "\x01\x00\x00\x00",                                     // number of files
    48);
// Byte offsets into cGolden, matching its layout comments. 9 falls inside the zlib stream, 23 to
// 35 lie in the table entry and 39 to 44 in the header.
enum : size_t { cAtChunkLength = 0, cAtNlen = 9, cAtUncompressed = 23, cAtStored = 27, cAtOffset = 31,
                cAtNameLength = 35, cAtVersion = 39, cAtLevel = 40, cAtCount = 44 };

// Copies the golden package and overwrites one little-endian 32-bit field. Each damaged case
// therefore differs from a valid package in that field alone.
std::string WithLE32(size_t at, uint32_t v) {
    std::string bytes = cGolden;
    PutLE32(bytes, at, v);
    return bytes;
}

// A damaged package and the error it must give.
struct CDamagedCase {
    // Label for SCOPED_TRACE. bytes is the whole package file and message the exact text of the
    // expected exception.
    const char* what;
    std::string bytes;
    std::string message;
};

// Fixture giving each test its own temporary directory. Put writes bytes there under a file name,
// by default test.pkg, and returns the path.
class PkgFileTest : public ::testing::Test {
protected:
    std::string Put(const std::string& bytes, const std::string& name = "test.pkg") {
        std::string path = m_Dir / name;
        WriteFile(path, bytes);
        return path;
    }
    CTempDir m_Dir;
};

}  // namespace

TEST_F(PkgFileTest, ReadsTheGoldenPackageAndTheWriterProducesItByteForByte) {
    common::CPkgFile pkg(Put(cGolden));
    EXPECT_EQ(pkg.GetHeader().m_u8Version, 0);
    EXPECT_EQ(pkg.GetHeader().m_iCompressionLevel, 0);
    ASSERT_EQ(pkg.GetNumFiles(), 1u);
    const common::CPkgFileTOCindex& entry = pkg.GetTOC()[0];
    EXPECT_EQ(entry.m_Name, "a.txt");
    EXPECT_EQ(entry.m_uUncompressedLength, 2u);
    EXPECT_EQ(entry.m_uStoredLength, 13u);  // the chunk length field is not counted
    EXPECT_EQ(entry.m_uOffset, 0u);
    // 17 is the 4-byte chunk length plus the 13 stored bytes, which is where the table of contents
    // begins.
    EXPECT_EQ(pkg.GetTOCStart(), 17u);

    fs::create_directory(m_Dir / "out");
    {
        CChangeDir cd(m_Dir / "out");
        pkg.ExtractAll();  // into the current directory
    }
    EXPECT_EQ(ReadFile(m_Dir / "out/a.txt"), "hi");

    // Packing the extracted directory again at level 0 must give back the golden bytes exactly,
    // with the entry named a.txt relative to the directory given.
    common::WritePackage(m_Dir / "written.pkg", {m_Dir / "out"}, 0);
    EXPECT_EQ(ReadFile(m_Dir / "written.pkg"), cGolden);
}

// Runs the korvo tool. Listing a package prints a header summary and one row per entry:
// uncompressed, stored, offset and name. A missing file gives a non-zero exit, and 2>&1 captures
// its error text.
TEST_F(PkgFileTest, KorvoInspectPkgListsTheEntries) {
    std::string output;
    EXPECT_EQ(korvotest::RunCommand(korvotest::BinDir() + "/korvo inspect pkg " + Put(cGolden), &output), 0);
    EXPECT_NE(output.find("compression level 0, 1 file, table of contents at offset 17\n"), std::string::npos) << output;
    EXPECT_NE(output.find("           2           13            0  a.txt\n"), std::string::npos) << output;
    EXPECT_NE(korvotest::RunCommand(korvotest::BinDir() + "/korvo inspect pkg " + (m_Dir / "none.pkg") + " 2>&1", &output), 0);
    EXPECT_NE(output.find("doesn't exist!"), std::string::npos) << output;
}

TEST_F(PkgFileTest, AnEmptyPackageIsJustAHeader) {
    // Nine zero bytes are a header alone: version 0, level 0 and no files. Extracting it must not
    // throw.
    common::CPkgFile pkg(Put(std::string(9, '\0')));
    EXPECT_EQ(pkg.GetNumFiles(), 0u);
    pkg.ExtractAll(m_Dir.Path());
}

TEST_F(PkgFileTest, ListsInTableOrderWhichIsTheReverseOfFileOrder) {
    // BuildRawPkg takes entries in file order, and the table lists them last first.
    common::CPkgFile pkg(Put(BuildRawPkg({{"A", {"first"}}, {"B", {"second"}}})));
    std::vector<std::string> names{"already there"};
    // GetFileNames appends to the vector rather than clearing it.
    pkg.GetFileNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"already there", "B", "A"}));
    EXPECT_EQ(pkg.GetTOC()[1].m_uOffset, 0u);  // A comes first in the file
    // ExtractFile takes a table index, so index 1 is A, and only that entry is written.
    pkg.ExtractFile(1, m_Dir.Path());
    EXPECT_EQ(ReadFile(m_Dir / "A"), "first");
    EXPECT_FALSE(fs::exists(m_Dir / "B"));
}

TEST_F(PkgFileTest, RefusesBadHeadersAndTables) {
    std::string versionOne = cGolden;
    // A version byte of 1 is refused as an outdated package.
    versionOne[cAtVersion] = 1;
    const std::string cOverlap = "corrupt pkg file (the data segment of 'a.txt' runs into the table of contents)";
    // Each case changes one thing of the golden package. Level 10 is refused, and so is level
    // 0xFFFFFFFF, which is printed as the signed value -1. An offset of 49 lies past the 48-byte
    // file. An offset of 48, or a stored length of 14, makes the segment run into the table at 17.
    // A count of 0 is refused while data precedes the table. A file shorter than the header fails
    // before anything else is read.
    const std::vector<CDamagedCase> cases = {
        {"level 10", WithLE32(cAtLevel, 10), "corrupt pkg file header (invalid compression level 10)"},
        {"level -1", WithLE32(cAtLevel, 0xFFFFFFFF), "corrupt pkg file header (invalid compression level -1)"},
        {"100001 files", WithLE32(cAtCount, 100001), "corrupt pkg file header (invalid number of files)"},
        {"version 1", versionOne, "out of date package file"},
        {"name length 261", WithLE32(cAtNameLength, 261), "invalid file name length in table of contents entry"},
        {"name before the file start", WithLE32(cAtNameLength, 30),
         "corrupt pkg file (the table of contents runs past the start of the file)"},
        {"offset past the end", WithLE32(cAtOffset, 49), "invalid data segment file offset in table of contents entry"},
        {"offset at the end", WithLE32(cAtOffset, 48), cOverlap},
        {"uncompressed 0", WithLE32(cAtUncompressed, 0),
         "invalid data segment uncompressed file length from table of contents entry"},
        {"stored 0", WithLE32(cAtStored, 0), "invalid data segment stored file length from table of contents entry"},
        {"stored into the table", WithLE32(cAtStored, 14), cOverlap},
        {"more files than the table holds", WithLE32(cAtCount, 2), "invalid file name length in table of contents entry"},
        {"no files after data", WithLE32(cAtCount, 0), "corrupt pkg file header (invalid number of files)"},
        {"shorter than a header", cGolden.substr(0, 8), "corrupt pkg file (the file is too short for the header)"},
    };
    // Opening alone must throw. Each damaged package overwrites the same test.pkg path first.
    for (const CDamagedCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Put(c.bytes);
        EXPECT_EQ(MessageOf([&] { common::CPkgFile pkg(path); }), c.message);
    }
    std::string missing = m_Dir / "missing.pkg";
    // A missing package has its own message naming the path.
    EXPECT_EQ(MessageOf([&] { common::CPkgFile pkg(missing); }), "Pkg file " + missing + " doesn't exist!");
}

// Each case damages a data segment; extraction fails and the installed file
// stays as it was, with no temporary file left beside it.
TEST_F(PkgFileTest, CorruptDataSegmentsFailAndLeaveTheInstalledFile) {
    std::string badStream = cGolden;
    // Flips bits of a byte inside the zlib stream, so inflation reports the same error code as an
    // empty chunk.
    badStream[cAtNlen] ^= 0x55;
    // The chunk length is checked against a fixed limit and against the rest of the stored length.
    // 14 exceeds the 13 stored bytes, and a stored length of 12 makes the intact chunk of 13 too
    // long. An inflated size that differs from the table's uncompressed length, in either
    // direction, is also refused.
    const std::vector<CDamagedCase> cases = {
        {"chunk above the limit", WithLE32(cAtChunkLength, 36058),
         "corrupt pkg file (chunk length 36058 in the data segment of 'a.txt' exceeds the chunk limit)"},
        {"chunk above the stored length", WithLE32(cAtChunkLength, 14),
         "corrupt pkg file (chunk length 14 in the data segment of 'a.txt' exceeds the rest of the stored length)"},
        {"stored length below the chunk", WithLE32(cAtStored, 12),
         "corrupt pkg file (chunk length 13 in the data segment of 'a.txt' exceeds the rest of the stored length)"},
        {"empty chunk", WithLE32(cAtChunkLength, 0), "unable to uncompress data (error = -3)"},
        {"damaged zlib stream", badStream, "unable to uncompress data (error = -3)"},
        {"inflates to less", WithLE32(cAtUncompressed, 3),
         "corrupt pkg file (the data segment of 'a.txt' inflates to 2 bytes, the table of contents says 3)"},
        {"inflates to more", WithLE32(cAtUncompressed, 1),
         "corrupt pkg file (the data segment of 'a.txt' inflates to more than the 1 bytes the table of contents says)"},
    };
    std::string out = m_Dir / "out";
    fs::create_directory(out);
    // A pre-existing a.txt with other content lets Snapshot show whether a failed extraction
    // replaced it or left a temporary file.
    WriteFile(out + "/a.txt", "old");
    auto before = Snapshot(out);
    for (const CDamagedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Opening succeeds here. The damage only surfaces while the segment is inflated during
        // extraction.
        common::CPkgFile pkg(Put(c.bytes));
        EXPECT_EQ(MessageOf([&] { pkg.ExtractAll(out); }), c.message);
        EXPECT_EQ(Snapshot(out), before);
    }
}

TEST_F(PkgFileTest, AFailureInALaterEntryReplacesNothingAndRemovesNewDirectories) {
    // Table order: a, sub/c, b; b is damaged.
    std::string bytes = BuildRawPkg({{"b", {"new b"}}, {"sub/c", {"new c"}}, {"a", {"new a"}}}, 0);
    // Damages the first segment in the file, which is b's. b is the last entry in table order, so
    // a and sub/c are processed before it fails.
    bytes[cAtNlen] ^= 0x55;
    std::string out = m_Dir / "out";
    fs::create_directory(out);
    WriteFile(out + "/a", "old a");
    WriteFile(out + "/b", "old b");
    auto before = Snapshot(out);
    common::CPkgFile pkg(Put(bytes));
    EXPECT_EQ(MessageOf([&] { pkg.ExtractAll(out); }), "unable to uncompress data (error = -3)");
    // a must keep "old a" and no sub directory may remain, although both entries before b were
    // read successfully.
    EXPECT_EQ(Snapshot(out), before);
}

// Outside input must not decide where files land: every one of these is
// refused before anything of the package is written, anywhere.
TEST_F(PkgFileTest, RefusesEntryNamesThatLeaveTheTargetDirectory) {
    std::string root = m_Dir / "root";
    std::string out = root + "/out";
    fs::create_directories(out);
    WriteFile(out + "/keep", "kept");
    // A link inside the target that points at its parent, for the cases that try to leave through
    // it.
    fs::create_directory_symlink("..", out + "/up");
    struct Case {
        std::vector<std::string> names;  // file order; the last is the bad one
        std::string why;
    };
    const std::string cDotDot = "the name has a '..' component";
    // Both separators count, so '..\\x' is caught like '../x'. 'up/out/../x' is refused for its
    // '..' component. The control-character cases use a newline and byte 0x7f. The last case pairs
    // d/f with a file d, which d/f needs as a directory.
    const std::vector<Case> cases = {
        {{"ok.txt", "../x"}, cDotDot},
        {{"ok.txt", "..\\x"}, cDotDot},
        {{"ok.txt", "a/../../x"}, cDotDot},
        {{"ok.txt", "a\\..\\..\\x"}, cDotDot},
        {{"ok.txt", "sub/.."}, cDotDot},
        {{"ok.txt", root + "/abs"}, "the name is an absolute path"},
        {{"ok.txt", "\\\\server\\share\\x"}, "the name is an absolute path"},
        {{"ok.txt", "C:x"}, "the name has a drive prefix"},
        {{"ok.txt", "c:\\x"}, "the name has a drive prefix"},
        {{"ok.txt", ""}, "the name is empty"},
        {{"ok.txt", "dir/"}, "the name is a directory"},
        {{"ok.txt", "dir/."}, "the name has a '.' component"},
        {{"ok.txt", "./x"}, "the name has a '.' component"},
        {{"ok.txt", "a//x"}, "the name has an empty component"},
        {{"ok.txt", "x\n" + root + "/abs"}, "the name has a control character"},
        {{"ok.txt", "x\x7f"}, "the name has a control character"},
        {{"ok.txt", "up/x"}, "the name leads through a symbolic link"},
        {{"ok.txt", "up/out/../x"}, cDotDot},
        {{"d/f", "d"}, "another entry of the package needs this name as a directory"},
    };
    auto before = Snapshot(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.back());
        std::vector<pkgtest::CRawEntry> entries;
        for (const std::string& name : c.names) entries.push_back({name, {"x"}});
        // The bad entry is read first, so the good one would be written first.
        std::reverse(entries.begin(), entries.end());
        common::CPkgFile pkg(Put(BuildRawPkg(entries)));
        // The message must quote the bad name as common::PrintableName renders it, so control
        // characters stay printable.
        std::string expected =
            "refusing to extract pkg entry '" + common::PrintableName(c.names.back()) + "' (" + c.why + ")";
        EXPECT_EQ(MessageOf([&] { pkg.ExtractAll(out); }), expected);
        {
            // The same refusal is required when extracting into the current directory with no
            // target given.
            CChangeDir cd(out);
            EXPECT_EQ(MessageOf([&] { pkg.ExtractAll(); }), expected);
        }
        // Snapshot covers root, not just out, so a write that escaped through '..' or the link
        // would show up.
        EXPECT_EQ(Snapshot(root), before);
    }
}

// Backslash and slash both separate components, even mixed within one name, and missing parent
// directories are created. Snapshot marks directories as <dir>.
TEST_F(PkgFileTest, AcceptsBothSeparatorsAndCreatesTheDirectories) {
    common::CPkgFile pkg(Put(BuildRawPkg({{"sub\\dir\\file.txt", {"one"}}, {"two.txt", {"two"}}, {"a/b\\three", {"3"}}})));
    std::string out = m_Dir / "out";
    fs::create_directory(out);
    pkg.ExtractAll(out);
    EXPECT_EQ(Snapshot(out), (std::map<std::string, std::string>{{"sub", "<dir>"},
                                                                 {"sub/dir", "<dir>"},
                                                                 {"sub/dir/file.txt", "one"},
                                                                 {"two.txt", "two"},
                                                                 {"a", "<dir>"},
                                                                 {"a/b", "<dir>"},
                                                                 {"a/b/three", "3"}}));
    std::vector<std::string> names;
    pkg.GetFileNames(names);  // names stay as stored
    EXPECT_EQ(names, (std::vector<std::string>{"a/b\\three", "two.txt", "sub\\dir\\file.txt"}));
}

TEST_F(PkgFileTest, PathsThatCannotBeWrittenFailNamingTheEntry) {
    std::string out = m_Dir / "out";
    fs::create_directories(out + "/isdir");
    WriteFile(out + "/isfile", "a file");
    auto before = Snapshot(out);
    // A file stands where a directory is needed, and a directory stands where a file should go.
    // Both must fail naming the path, and new.txt must not appear either.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"isfile\\dir\\f.txt", "unable to create subdirectory isfile"},
        {"isdir", "unable to open isdir for writing (errno = 21)"},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        common::CPkgFile pkg(Put(BuildRawPkg({{name, {"x"}}, {"new.txt", {"y"}}})));
        EXPECT_EQ(MessageOf([&] { pkg.ExtractAll(out); }), message);
        EXPECT_EQ(Snapshot(out), before);
    }
}

TEST_F(PkgFileTest, ExtractingOverAReadOnlyFileKeepsItReadOnlyWithTheNewContent) {
    std::string out = m_Dir / "out";
    fs::create_directory(out);
    WriteFile(out + "/a.txt", "old content");
    // 0555 removes every write permission, yet extraction must still replace the content.
    ASSERT_EQ(::chmod((out + "/a.txt").c_str(), 0555), 0);
    common::CPkgFile pkg(Put(cGolden));
    pkg.ExtractAll(out);
    EXPECT_EQ(ReadFile(out + "/a.txt"), "hi");
    struct stat st {};
    ASSERT_EQ(::stat((out + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u);  // still read-only, still executable
    // Only a.txt is present, so no temporary file was left beside it.
    EXPECT_EQ(Snapshot(out).size(), 1u);
}

// Cut a package short at every byte: each prefix is refused (when opened or
// when extracted) and the installed files stay exactly as they were.
TEST_F(PkgFileTest, EveryTruncatedPackageFailsAndChangesNothing) {
    std::string input = m_Dir / "input";
    fs::create_directories(input + "/sub");
    WriteFile(input + "/one.bin", "1");
    std::string text;
    // About 40000 bytes of text make the package large enough for cuts to fall inside segments,
    // the table and the header.
    for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i % 10) + " of the text\n";
    WriteFile(input + "/sub/two.txt", text);
    WriteFile(input + "/three.dat", std::string(100, 'z'));
    std::string pkgPath = m_Dir / "full.pkg";
    // Uses the writer's default compression level, unlike the golden round trip.
    common::WritePackage(pkgPath, {input});
    const std::string full = ReadFile(pkgPath);

    std::string out = m_Dir / "out";
    fs::create_directories(out + "/sub");
    WriteFile(out + "/one.bin", "old one");
    WriteFile(out + "/sub/two.txt", "old two");
    WriteFile(out + "/other", "not in the package");
    auto before = Snapshot(out);
    // Every length from 0 up to one byte short of the full package; the full package is extracted
    // after the loop.
    for (size_t length = 0; length < full.size(); ++length) {
        std::string path = Put(full.substr(0, length), "cut.pkg");
        // Opening and extracting share one lambda, because a prefix may be refused by either step.
        std::string message = MessageOf([&] {
            common::CPkgFile pkg(path);
            pkg.ExtractAll(out);
        });
        ASSERT_NE(message, "<no exception>") << "prefix of " << length << " bytes was accepted";
        ASSERT_EQ(Snapshot(out), before) << "prefix of " << length << " bytes: " << message;
    }
    // The uncut package must still extract, showing that every failure came from the cut.
    common::CPkgFile(pkgPath).ExtractAll(out);
    EXPECT_EQ(ReadFile(out + "/sub/two.txt"), text);
}

// A package is opened without waiting on what is no regular file.
TEST_F(PkgFileTest, AFifoOrADirectoryIsRefusedAsAPackageWithoutBlocking) {
    std::string fifo = m_Dir / "fifo.pkg";
    // Opening a FIFO for reading would block until a writer appears. The reader must detect that
    // it is not a regular file before waiting on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string dir = m_Dir / "dir.pkg";
    fs::create_directory(dir);
    EXPECT_EQ(MessageOf([&] { common::CPkgFile pkg(fifo); }), "unable to open pkg file " + fifo + " (not a regular file)");
    EXPECT_EQ(MessageOf([&] { common::CPkgFile pkg(dir); }), "unable to open pkg file " + dir + " (it is a directory)");
    std::string output;
    // timeout 60 turns a hang into a failing exit status instead of a stuck test.
    EXPECT_NE(korvotest::RunCommand("timeout 60 " + korvotest::BinDir() + "/korvo inspect pkg " + dir + " 2>&1", &output), 0);
    EXPECT_NE(output.find("(it is a directory)"), std::string::npos) << output;
}

// Names that are one file after normalisation make the package ambiguous:
// refused before anything is written.
TEST_F(PkgFileTest, DuplicateEntryNamesAreRefused) {
    // Each pair differs only in separators and names one file after normalisation. The table
    // reverses file order, so first is met before second, and second is the entry named in the
    // error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.dll", "a.dll"},
        {"sub/a.dll", "sub\\a.dll"},
        {"x\\y\\z", "x/y\\z"},
    };
    std::string out = m_Dir / "out";
    fs::create_directory(out);
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(second);
        common::CPkgFile pkg(Put(BuildRawPkg({{second, {"two"}}, {"other", {"o"}}, {first, {"one"}}})));
        EXPECT_EQ(MessageOf([&] { pkg.ExtractAll(out); }),
                  "refusing to extract pkg entry '" + second + "' (another entry of the package has the same name)");
        // The target stays empty: none of the three entries was written.
        EXPECT_TRUE(fs::is_empty(out));
    }
}

// Links planted at the names an extraction writes, pointing outside: the
// links are replaced (files) or refuse the package (directories); nothing
// outside changes.
TEST_F(PkgFileTest, LinksAtTargetNamesAreReplacedNeverWrittenThrough) {
    std::string out = m_Dir / "out";
    std::string sentinel = m_Dir / "sentinel";
    fs::create_directories(out);
    fs::create_directories(sentinel + "/dir");
    WriteFile(sentinel + "/a.txt", "outside");
    // The outside file is read-only. The test later checks that the file replacing the link in out
    // is writable.
    ASSERT_EQ(::chmod((sentinel + "/a.txt").c_str(), 0444), 0);
    fs::create_symlink(sentinel + "/a.txt", out + "/a.txt");
    fs::create_directory_symlink(sentinel + "/dir", out + "/sub");
    const std::string before = korvotest::TreeListing(sentinel);

    common::CPkgFile golden(Put(cGolden));
    golden.ExtractAll(out);
    // The link is replaced by a regular file, not followed. The new file must have owner write
    // permission (0200) rather than the 0444 of the link's target.
    EXPECT_FALSE(fs::is_symlink(out + "/a.txt"));
    EXPECT_EQ(ReadFile(out + "/a.txt"), "hi");
    struct stat st {};
    ASSERT_EQ(::stat((out + "/a.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);

    // An entry below a linked directory is refused outright rather than written into the outside
    // directory.
    common::CPkgFile below(Put(BuildRawPkg({{"sub\\x.txt", {"x"}}}), "below.pkg"));
    EXPECT_EQ(MessageOf([&] { below.ExtractAll(out); }),
              "refusing to extract pkg entry 'sub\\x.txt' (the name leads through a symbolic link)");
    EXPECT_EQ(korvotest::TreeListing(sentinel), before);
}

// A version that turns a file of the previous one into a directory, or a
// directory into a file: what the previous version installed goes, anything
// else stops the extraction before a file changes.
TEST_F(PkgFileTest, FilesAndDirectoriesOfThePreviousVersionInTheWayAreReplaced) {
    std::string out = m_Dir / "out";
    fs::create_directories(out + "/bin/sub");
    WriteFile(out + "/bin/tool.exe", "old tool");
    WriteFile(out + "/bin/sub/x", "old x");
    WriteFile(out + "/data", "old data file");
    // The new version turns bin into a file and data into a directory.
    common::CPkgFile pkg(Put(BuildRawPkg({{"bin", {"bin is a file now"}}, {"data\\readme.txt", {"readme"}}})));
    // Paths the previous version installed, relative to out with forward slashes. Only these may
    // be removed to make room.
    const std::set<std::string> previous = {"bin/tool.exe", "bin/sub/x", "data"};

    // Without the previous version's names nothing in the way may go.
    auto before = Snapshot(out);
    // Without that list, the file data blocks data\readme.txt, and the error stops everything
    // before a file changes.
    EXPECT_EQ(MessageOf([&] { pkg.ExtractAll(out); }), "unable to create subdirectory data");
    EXPECT_EQ(Snapshot(out), before);

    // User data below a directory of the previous version keeps it.
    WriteFile(out + "/bin/sub/mine.cfg", "user data");
    before = Snapshot(out);
    // mine.cfg is not in the previous list, so bin cannot be removed, and nothing changes.
    EXPECT_EQ(MessageOf([&] { pkg.ExtractAll(out, previous); }),
              "unable to replace the directory bin with a file (bin/sub/mine.cfg was not installed by the package)");
    EXPECT_EQ(Snapshot(out), before);

    fs::remove(out + "/bin/sub/mine.cfg");
    pkg.ExtractAll(out, previous);
    EXPECT_EQ(Snapshot(out), (std::map<std::string, std::string>{
                                 {"bin", "bin is a file now"}, {"data", "<dir>"}, {"data/readme.txt", "readme"}}));

    // And back: the directory "data" goes, "bin" becomes a directory again.
    common::CPkgFile back(Put(BuildRawPkg({{"bin/tool.exe", {"tool"}}, {"data", {"file again"}}}), "back.pkg"));
    // The list may name a file (bin) that must become a directory, or files below a directory
    // (data/readme.txt) that must become a file. In the second case data goes with its contents.
    back.ExtractAll(out, {"bin", "data/readme.txt"});
    EXPECT_EQ(Snapshot(out), (std::map<std::string, std::string>{
                                 {"bin", "<dir>"}, {"bin/tool.exe", "tool"}, {"data", "file again"}}));
}

// A process killed during extraction leaves its temporary files; the next
// extraction into those directories removes them.
TEST_F(PkgFileTest, TemporaryFilesOfDeadProcessesAreRemovedByTheNextExtraction) {
    std::string out = m_Dir / "out";
    fs::create_directories(out + "/sub");
    // Temporary names embed a process id. Using the id of a process that no longer exists marks
    // these files as leftovers.
    const std::string dead = std::to_string(korvotest::DeadProcessId());
    WriteFile(out + "/a.txt." + dead + ".0.00c0ffee.tmp", std::string(1000, 'x'));
    WriteFile(out + "/sub/b." + dead + ".7.0badf00d.tmp", "partial");
    // mine.tmp lacks the process id pattern and must be kept.
    WriteFile(out + "/sub/mine.tmp", "user file");
    common::CPkgFile pkg(Put(BuildRawPkg({{"a.txt", {"a"}}, {"sub/c", {"c"}}})));
    pkg.ExtractAll(out);
    // Both stale files are gone, including the one in sub, where the package writes only c.
    EXPECT_EQ(Snapshot(out), (std::map<std::string, std::string>{
                                 {"a.txt", "a"}, {"sub", "<dir>"}, {"sub/c", "c"}, {"sub/mine.tmp", "user file"}}));
}
