/*
 * Checks the binary manifest reader CManifestBin, its iterator and CManifestWriter against a
 * hand-built golden image and against images the writer builds. Each test either parses bytes with
 * CManifestBin and walks them with CManifestIterator, or builds an image with CManifestWriter and
 * reads it back. Iterators move by index, by path, or from parent to child to sibling. This ties
 * the writer's output to what the reader accepts. Golden() and GoldenWriter() describe the same
 * tree, so one test can require byte equality. TreeImage() supplies a richer tree with flags, size
 * continuations and nested directories, shared by several tests.
 */
#include "formats/CManifestBin.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "FormatTestSupport.h"
#include "formats/CManifestWriter.h"

using formattest::Bytes;
using formattest::FromHex;
using formattest::HeaderAt;
using formattest::MessageOf;
using formattest::NodeAt;
using formattest::Reseal;
using Varn::CManifestBin;
using Varn::CManifestIterator;
using Varn::CManifestWriter;

namespace {

// Root (node 0, empty name), directory "Foo" (file id 1), file "Baz.txt"
// (file id 2, 12 bytes) inside it; names padded to 16 bytes; 4 buckets:
// "foo" in bucket 1, "baz.txt" in bucket 3.
const char* const cszGoldenHex =
    "04000000" "00000000" "00000000" "03000000" "00000000" "00000000" "b8000000"  // version 4, 3 nodes, 184 bytes
    "10000000" "04000000" "00000000" "00000000" "00000000" "273722f6" "7b12ec9c"  // names 16, B 4, fingerprint, checksum
    "00000000" "00000000" "00000000" "00000000" "ffffffff" "00000000" "01000000"  // root
    "01000000" "00000000" "01000000" "00000000" "00000000" "00000000" "02000000"  // Foo
    "05000000" "0c000000" "02000000" "00400000" "01000000" "00000000" "00000000"  // Baz.txt
    "00466f6f0042617a2e74787400000000"                                            // "", "Foo", "Baz.txt"
    "ffffffff" "04000000" "ffffffff" "05000000"                                   // bucket heads
    "01000080" "02000080" "00000080";                                             // chains; unused entry

// Decodes the hex text afresh on each call, so tests that damage the returned bytes never affect
// one another.
Bytes Golden() { return FromHex(cszGoldenHex); }

// Builds the tree the golden hex records, through the public writer calls only. The first test
// requires that a default-constructed writer turns these two calls into exactly those bytes.
CManifestWriter GoldenWriter() {
    CManifestWriter writer;
    writer.AddDirectory("Foo", 1);
    writer.AddFile("Foo\\Baz.txt", 12, 2);
    return writer;
}

// 2^31 is the first size that needs bit 31 of a node's size field. The tests use it and 2^31 + 5
// to force a continuation node after the file node.
constexpr uint64_t cu2G = uint64_t(1) << 31;

// A tree with nested directories, an empty file and two files whose sizes
// need a continuation node.
Bytes TreeImage() {
    // Unlike GoldenWriter this passes an explicit argument of 0. The round-trip test then reads
    // back 16 buckets for the 11 nodes this tree produces.
    CManifestWriter writer(0);
    writer.AddDirectory("Foo", 1);
    // The writer accepts both backslash and forward slash as separators. Lookup treats '/' as part
    // of a name, so the tests look these entries up with backslashes only.
    writer.AddFile("Foo\\Baz.txt", 12, 2, Varn::cuManifestNodeReadOnly);
    writer.AddDirectory("Foo/Sub", 3);
    writer.AddFile("Foo/Sub/Deep.bin", 70000, 4);
    writer.AddFile("Empty.dat", 0, 5);
    // Both large sizes overflow what one node holds, so each takes a continuation node. With the
    // root and 8 entries that gives the 11 nodes counted later.
    writer.AddFile("Big.iso", cu2G + 5, 6);
    writer.AddFile("Exact.bin", cu2G, 7);
    writer.AddFile("readme.TXT", 1, 8,
                   Varn::cuManifestNodePreserved | Varn::cuManifestNodeBackedUp | Varn::cuManifestNodeEncrypted |
                       Varn::cuManifestNodeHidden);
    // Read back later as DeleteLocalDepotOnVersionChange() being true. The golden image leaves it
    // unset.
    writer.SetManifestFlags(Varn::cuManifestDeleteDepotOnVersionChange);
    return writer.Build();
}

// Turns an invalid iterator into a marker string. This lets the table-driven lookups compare found
// and not-found cases with one EXPECT_EQ.
std::string PathOf(const CManifestIterator& it) { return it.IsValid() ? it.FullPath() : "<invalid>"; }

}  // namespace

TEST(ManifestTest, GoldenImageReadsAndTheWriterProducesItByteForByte) {
    const Bytes golden = Golden();
    EXPECT_EQ(GoldenWriter().Build(), golden);

    // The size argument is the buffer length. GetTotalSize reports the size the header declares
    // instead.
    CManifestBin manifest(golden.data(), golden.size());
    EXPECT_EQ(manifest.GetNodeCount(), 3u);
    EXPECT_EQ(manifest.GetTotalSize(), 184u);
    EXPECT_EQ(manifest.GetFingerPrint(), 0xf6223727u);
    EXPECT_FALSE(manifest.DeleteLocalDepotOnVersionChange());

    // Index 0 is the root: a directory with an empty name, so its full path is empty too.
    CManifestIterator it = manifest.GetIterator(0u);
    ASSERT_TRUE(it.IsValid());
    EXPECT_TRUE(it.IsDir());
    EXPECT_EQ(it.FullPath(), "");
    ASSERT_TRUE(it.MoveToFirstChild());
    EXPECT_STREQ(it.GetName(), "Foo");
    EXPECT_TRUE(it.IsDir());
    EXPECT_EQ(it.GetFileId(), 1u);
    ASSERT_TRUE(it.MoveToFirstChild());
    EXPECT_STREQ(it.GetName(), "Baz.txt");
    EXPECT_TRUE(it.IsFile());
    EXPECT_EQ(it.GetSize(), 12u);
    EXPECT_EQ(it.GetFileId(), 2u);
    EXPECT_EQ(it.FullPath(), "Foo\\Baz.txt");
    // Baz.txt is Foo's only child, so the move fails and leaves the iterator invalid rather than
    // on the old node.
    EXPECT_FALSE(it.MoveToNextSibling());
    EXPECT_FALSE(it.IsValid());

    // The document's example path: Foo, ., Bar, .. and Baz.TXT.
    EXPECT_EQ(manifest.GetIterator("Foo\\.\\Bar\\..\\Baz.TXT").GetIndex(), 2u);
}

// The empty key with seed 0 pins the raw mixing function. ManifestNameHash lower-cases before
// hashing, which is why lookups ignore letter case. The 27-byte name is 2 rounds of 12 bytes plus
// a 3-byte tail.
TEST(ManifestTest, NameHashIsLookup2) {
    EXPECT_EQ(Varn::Lookup2Hash("", 0, 0), 0xbd49d10du);
    EXPECT_EQ(Varn::ManifestNameHash("Baz.txt"), 0x6c1b6423u);  // lower-cased first
    EXPECT_EQ(Varn::ManifestNameHash("foo"), 0xf19201e1u);
    EXPECT_EQ(Varn::ManifestNameHash("abcdefghijklmnopqrstuvwxyz0"), 0x1d107b3fu);  // two full rounds and a tail
}

// Version 3 is accepted only after Reseal recomputes the checksum over the changed byte. Flipping
// a fingerprint byte needs no reseal, so the checksum cannot cover that field. 0xf6223727 with its
// low byte XORed with 0xFF gives 0xf62237d8.
TEST(ManifestTest, FormatThreeIsReadAndTheFingerprintIsOutsideTheChecksum) {
    Bytes image = Golden();
    image[HeaderAt(Varn::eManifestFormatVersion)] = 3;
    Reseal(image);
    EXPECT_NO_THROW(CManifestBin(image.data(), image.size()));
    image = Golden();
    image[HeaderAt(Varn::eManifestFingerprint)] ^= 0xFF;
    EXPECT_EQ(CManifestBin(image.data(), image.size()).GetFingerPrint(), 0xf62237d8u);
    image.push_back(0xAA);  // bytes beyond the declared size are ignored
    EXPECT_EQ(CManifestBin(image.data(), image.size()).GetTotalSize(), 184u);
}

TEST(ManifestTest, LookupNormalisesThePathAndIgnoresLetterCase) {
    const Bytes image = TreeImage();
    CManifestBin manifest(image.data(), image.size());
    const struct {
        const char* path;
        const char* found;
    } cases[] = {
        {"", ""},
        {"foo", "Foo"},
        {"FOO\\BAZ.TXT", "Foo\\Baz.txt"},
        {"Foo\\Baz.txt\\\\", "Foo\\Baz.txt"},
        {"\\\\Foo\\\\Baz.txt", "Foo\\Baz.txt"},
        {"Foo\\.\\Bar\\..\\Baz.TXT", "Foo\\Baz.txt"},
        {"foo\\sub\\deep.BIN", "Foo\\Sub\\Deep.bin"},
        {"Foo\\Sub\\..\\..\\README.txt", "readme.TXT"},
        {".", ""},
        {"Foo/Baz.txt", "<invalid>"},  // "/" is part of a name, and no name holds one
        {"..\\Foo", "<invalid>"},
        {"Foo\\..\\..\\Foo", "<invalid>"},
        {"Sub\\Deep.bin", "<invalid>"},  // right name, wrong directory
        {"Foo\\Deep.bin", "<invalid>"},
        {"Missing", "<invalid>"},
        {"Big.iso", "Big.iso"},
    };
    // Each path goes through both the const char* and the std::string overload. Both must apply
    // the same normalisation: repeated and trailing backslashes drop out, '.' is skipped and '..'
    // climbs one level. Climbing above the root fails, and so does a name found in the wrong
    // directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PathOf(manifest.GetIterator(c.path)), c.found);
        EXPECT_EQ(PathOf(manifest.GetIterator(std::string(c.path))), c.found);
    }
    // A null pointer must give an invalid iterator rather than crash.
    EXPECT_FALSE(manifest.GetIterator(static_cast<const char*>(nullptr)).IsValid());
}

TEST(ManifestTest, RoundTripKeepsSizesIdsFlagsAndContinuations) {
    const Bytes image = TreeImage();
    CManifestBin manifest(image.data(), image.size());
    EXPECT_TRUE(manifest.DeleteLocalDepotOnVersionChange());
    const uint32_t uBuckets = manifest.GetHeaderField(Varn::eManifestBucketCount);
    EXPECT_EQ(manifest.GetNodeCount(), 11u);  // root, 8 entries, 2 continuations
    EXPECT_EQ(uBuckets, 16u);

    EXPECT_EQ(manifest.GetIterator("Empty.dat").GetSize(), 0u);
    EXPECT_EQ(manifest.GetIterator("Foo\\Sub\\Deep.bin").GetSize(), 70000u);
    CManifestIterator big = manifest.GetIterator("Big.iso");
    EXPECT_EQ(big.GetSize(), cu2G + 5);
    // A continuation node sits directly after its file node and is marked as such.
    EXPECT_TRUE(manifest.IsSizeContinuation(big.GetIndex() + 1));
    CManifestIterator exact = manifest.GetIterator("Exact.bin");
    EXPECT_EQ(exact.GetSize(), cu2G);
    // Exactly 2^31: bit 31 set, low part 0, next node's size field 1.
    EXPECT_EQ(common::LoadLE32(image.data() + NodeAt(exact.GetIndex(), Varn::eManifestNodeSize)), 0x80000000u);
    EXPECT_EQ(common::LoadLE32(image.data() + NodeAt(exact.GetIndex() + 1, Varn::eManifestNodeSize)), 1u);

    uint32_t uIndex = 0;
    // The lookup by file id lands on the file's own node, never on its continuation. uIndex is
    // only meaningful after success.
    ASSERT_TRUE(manifest.FindNodeByFileId(6, uIndex));
    EXPECT_EQ(uIndex, big.GetIndex());  // the file, not its continuation
    EXPECT_FALSE(manifest.FindNodeByFileId(99, uIndex));

    CManifestIterator readOnly = manifest.GetIterator("Foo\\Baz.txt");
    EXPECT_TRUE(readOnly.IsReadOnly());
    EXPECT_FALSE(readOnly.IsHidden() || readOnly.IsPreserved() || readOnly.IsBackedUp() || readOnly.IsEncrypted());
    CManifestIterator flagged = manifest.GetIterator("readme.txt");
    EXPECT_TRUE(flagged.IsPreserved() && flagged.IsBackedUp() && flagged.IsEncrypted() && flagged.IsHidden());
    EXPECT_FALSE(flagged.IsReadOnly());
    EXPECT_TRUE(flagged.IsFile());

    // Siblings in the order added.
    std::vector<std::string> top;
    // On the first pass top is empty, so the condition moves to the first child. Later passes move
    // to the next sibling, and the loop ends when a move fails.
    for (CManifestIterator it = manifest.GetIterator(0u); top.empty() ? it.MoveToFirstChild() : it.MoveToNextSibling();)
        top.push_back(it.GetName());
    EXPECT_EQ(top, (std::vector<std::string>{"Foo", "Empty.dat", "Big.iso", "Exact.bin", "readme.TXT"}));
}

TEST(ManifestTest, IteratorEdges) {
    const Bytes image = TreeImage();
    // The two extra constructor arguments come back from the root iterator as caller values 7 and
    // 9.
    CManifestBin manifest(image.data(), image.size(), 7, 9);
    // GetNodeCount is one past the last valid index, so this index is out of range.
    EXPECT_FALSE(manifest.GetIterator(manifest.GetNodeCount()).IsValid());
    CManifestIterator root = manifest.GetIterator(0u);
    EXPECT_EQ(root.GetCallerValue1(), 7u);
    EXPECT_EQ(root.GetCallerValue2(), 9u);
    // The root has no parent. The failed move invalidates the iterator, and further moves then
    // fail as well.
    EXPECT_FALSE(root.MoveToParent());
    EXPECT_FALSE(root.IsValid());
    EXPECT_FALSE(root.MoveToFirstChild());  // an invalid iterator stays invalid

    CManifestIterator deep = manifest.GetIterator("Foo\\Sub\\Deep.bin");
    char buffer[256];
    // The return value counts the characters written, without the terminator: 16 for the whole
    // path. An 8-byte buffer keeps 7 characters plus the terminator, and a 1-byte buffer keeps
    // only the terminator.
    EXPECT_EQ(deep.GetFullPath(buffer, sizeof buffer), 16u);
    EXPECT_STREQ(buffer, "Foo\\Sub\\Deep.bin");
    EXPECT_EQ(deep.GetFullPath(buffer, 8), 7u);  // cut to the buffer
    EXPECT_STREQ(buffer, "Foo\\Sub");
    EXPECT_EQ(deep.GetFullPath(buffer, 1), 0u);
    EXPECT_STREQ(buffer, "");
    ASSERT_TRUE(deep.MoveToParent());
    EXPECT_EQ(deep.FullPath(), "Foo\\Sub");
}

// Builds 30 directories of 100 files each, 3030 entries in all, so the bucket chains are exercised
// far beyond the golden tree.
TEST(ManifestTest, ManyFilesAreAllFoundByPath) {
    CManifestWriter writer;
    std::map<std::string, uint32_t> files;
    uint32_t uId = 1;
    for (int d = 0; d < 30; ++d) {
        const std::string dir = "Dir" + std::to_string(d);
        writer.AddDirectory(dir, uId++);
        for (int f = 0; f < 100; ++f) {
            const std::string path = dir + "\\File" + std::to_string(f) + ".dat";
            files[path] = uId;
            writer.AddFile(path, f, uId++);
        }
    }
    const Bytes image = writer.Build();
    CManifestBin manifest(image.data(), image.size());
    const uint32_t uBuckets = manifest.GetHeaderField(Varn::eManifestBucketCount);
    // x & (x - 1) is zero only for a power of two or zero. The table must also have at least one
    // bucket per node.
    EXPECT_EQ(uBuckets & (uBuckets - 1), 0u);
    EXPECT_GE(uBuckets, manifest.GetNodeCount());
    // A fixed seed makes the random upper-casing identical on every run.
    std::mt19937 random(5);
    for (const auto& [path, uFileId] : files) {
        std::string mixed = path;
        for (char& c : mixed)
            if (random() % 2) c = char(std::toupper(static_cast<unsigned char>(c)));
        CManifestIterator it = manifest.GetIterator(mixed);
        ASSERT_TRUE(it.IsValid()) << mixed;
        EXPECT_EQ(it.GetFileId(), uFileId);
        // FullPath returns the stored spelling, not the mixed-case query.
        EXPECT_EQ(it.FullPath(), path);
    }
}

TEST(ManifestTest, WriterRefusesWhatTheReaderWouldRefuse) {
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"", "manifest entry '' has no name"},
        {"Foo\\..", "manifest entry 'Foo\\..': name \"..\" is a relative path component"},
        {"Foo\\Baz.txt", "manifest entry 'Foo\\Baz.txt' is added twice"},
        {"FOO\\baz.TXT", "manifest entry 'FOO\\baz.TXT' is added twice"},
        {"Missing\\x", "manifest entry 'Missing\\x': directory 'Missing' was not added before"},
        {"Foo\\Baz.txt\\x", "manifest entry 'Foo\\Baz.txt\\x': directory 'Baz.txt' was not added before"},
        {"bad\x01name", "manifest entry 'bad\\x01name': name \"bad\\x01name\" contains a control byte"},
    };
    // Each case starts from the golden tree, which already holds Foo and Foo\Baz.txt, and expects
    // AddFile to throw the quoted message. Duplicates are found regardless of letter case, and a
    // file cannot serve as a parent directory. A control byte appears escaped as \x01 in the
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CManifestWriter writer = GoldenWriter();
        EXPECT_EQ(MessageOf([&] { writer.AddFile(c.path, 1, 9); }), c.message);
    }
}
