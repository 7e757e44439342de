// Damaged manifest images: each edit of a valid image (re-sealed so that the
// intended check fires, not the checksum) must fail at construction with a
// message naming what is wrong.
#include <gtest/gtest.h>

#include <functional>

#include "FormatTestSupport.h"
#include "formats/CManifestBin.h"
#include "formats/CManifestWriter.h"

using formattest::Bytes;
using formattest::HeaderAt;
using formattest::MessageOf;
using formattest::NodeAt;
using formattest::Reseal;
using namespace Varn;

namespace {

// Root (0), directory "Foo" (1), file "Baz.txt" (2) inside it: names at 0,
// 1 and 5 of a 16-byte name block at 140, hash table at 156 (4 buckets, then
// 3 chain entries at 172), 184 bytes in all.
Bytes Small() {
    // The offsets cuNames, cuHeads and cuChains depend on this exact image, so changing what the
    // writer emits moves them.
    CManifestWriter writer;
    writer.AddDirectory("Foo", 1);
    writer.AddFile("Foo\\Baz.txt", 12, 2);
    return writer.Build();
}
// The header takes 56 bytes and each of the three nodes 28 bytes, so names start at 56 + 3 * 28 =
// 140.
constexpr size_t cuNames = 140;
// The 16-byte name block ends here, where the four 4-byte bucket heads begin.
constexpr size_t cuHeads = 156;
// Chain entries follow the buckets at 156 + 4 * 4 = 172; three of them end the image at 184.
constexpr size_t cuChains = 172;

// Root (0), file "Big" (1) of 2^31 + 5 bytes, its continuation (2).
Bytes WithContinuation() {
    CManifestWriter writer;
    writer.AddFile("Big", (uint64_t(1) << 31) + 5, 1);
    return writer.Build();
}

// Stores a little-endian 32-bit value at a byte offset, the way the image's fields are kept.
void Put(Bytes& image, size_t at, uint32_t v) { common::StoreLE32(image.data() + at, v); }

struct CDamage {
    const char* what;
    std::function<Bytes()> base;
    std::function<void(Bytes&)> edit;
    const char* message;
    // Most edits are re-sealed so that the intended check fires. It is false for edits that the
    // version, size or checksum checks themselves must catch.
    bool bReseal = true;
};

const std::string cFormat = "Manifest format error: ";

}  // namespace

TEST(ManifestDamageTest, EachDamageIsAClearErrorAtConstruction) {
    // Worked sizes: each extra node adds 28 bytes of node and 4 of chain entry, so 4 nodes need
    // 184 + 32 = 216. 0xFFFFFFFF nodes need 56 + 32 * 4294967295 + 16 + 16 = 137438953528, which
    // shows the sum is not wrapped to 32 bits.
    const CDamage cases[] = {
        // Header fields.
        {"version 2", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestFormatVersion), 2); }, "Manifest format error", false},
        {"version 5", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestFormatVersion), 5); }, "Manifest format error", false},
        {"no header", Small, [](Bytes& b) { b.resize(40); }, "image of 40 bytes is shorter than its 56-byte header", false},
        {"three bytes", Small, [](Bytes& b) { b.resize(3); }, "image of 3 bytes has no format version", false},
        {"declared size below the header", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestTotalSize), 55); },
         "declared size 55 is shorter than the header", false},
        {"declared size beyond the bytes", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestTotalSize), 185); },
         "declared size 185 exceeds the 184 bytes given", false},
        {"truncated", Small, [](Bytes& b) { b.pop_back(); }, "declared size 184 exceeds the 183 bytes given", false},
        {"a name byte changed", Small, [](Bytes& b) { b[cuNames + 2] ^= 1; }, "Manifest checksum failed", false},
        {"a link changed, not re-sealed", Small, [](Bytes& b) { Put(b, NodeAt(1, eManifestNodeParent), 7); },
         "Manifest checksum failed", false},
        {"no nodes", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestNodeCount), 0); }, "no nodes (not even the root)"},
        {"node count too large", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestNodeCount), 4); },
         "its tables need 216 bytes but the image has 184"},
        {"node count huge", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestNodeCount), 0xFFFFFFFF); },
         "its tables need 137438953528 bytes but the image has 184"},
        {"name block too large", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestNameBlockSize), 17); },
         "its tables need 185 bytes but the image has 184"},
        {"bucket count 3", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestBucketCount), 3); },
         "bucket count 3 is not a power of two"},
        {"bucket count 0", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestBucketCount), 0); },
         "bucket count 0 is not a power of two"},
        {"bucket count too large", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestBucketCount), 8); },
         "its tables need 200 bytes but the image has 184"},
        {"trailing table too large", Small, [](Bytes& b) { Put(b, HeaderAt(eManifestTrailingCount), 1); },
         "its tables need 188 bytes but the image has 184"},
        // The root.
        {"root with a parent", Small, [](Bytes& b) { Put(b, NodeAt(0, eManifestNodeParent), 0); },
         "the root (node 0) has parent 0"},
        {"root with a sibling", Small, [](Bytes& b) { Put(b, NodeAt(0, eManifestNodeNextSibling), 1); },
         "the root (node 0) has a sibling"},
        {"root is a file", Small, [](Bytes& b) { Put(b, NodeAt(0, eManifestNodeFlags), cuManifestNodeIsFile); },
         "the root (node 0) is a file"},
        // Links out of range.
        {"first child beyond the table", Small, [](Bytes& b) { Put(b, NodeAt(0, eManifestNodeFirstChild), 3); },
         "node 0: first child 3 is outside the node table"},
        {"sibling beyond the table", Small, [](Bytes& b) { Put(b, NodeAt(2, eManifestNodeNextSibling), 0x80000000); },
         "node 2: next sibling 2147483648 is outside the node table"},
        {"parent beyond the table", Small, [](Bytes& b) { Put(b, NodeAt(1, eManifestNodeParent), 7); },
         "node 1: parent 7 but it is linked under node 0"},
        {"second root", Small, [](Bytes& b) { Put(b, NodeAt(2, eManifestNodeParent), cuManifestNoParent); },
         "node 2: parent 4294967295 but it is linked under node 1"},
        // Cycles and nodes outside the tree.
        {"sibling of itself", Small, [](Bytes& b) { Put(b, NodeAt(1, eManifestNodeNextSibling), 1); },
         "node 1: next sibling 1 is reached twice (a cycle)"},
        {"child is an ancestor", Small,
         [](Bytes& b) {
             // Clearing the flags makes node 2 a directory, so its child link is followed instead
             // of being refused as a file's child.
             Put(b, NodeAt(2, eManifestNodeFlags), 0);
             // Linking back to node 1, its own parent, closes a cycle.
             Put(b, NodeAt(2, eManifestNodeFirstChild), 1);
         },
         "node 2: first child 1 is reached twice (a cycle)"},
        {"node left out of the tree", Small, [](Bytes& b) { Put(b, NodeAt(1, eManifestNodeFirstChild), 0); },
         "node 2: not linked into the tree"},
        {"file with children", Small, [](Bytes& b) { Put(b, NodeAt(2, eManifestNodeFirstChild), 1); },
         "node 2: a file with children"},
        // Names.
        {"empty name", Small, [](Bytes& b) { b[cuNames + 1] = 0; }, "node 1: empty name"},
        {"name .", Small, [](Bytes& b) { std::copy_n(".\0o", 3, b.begin() + cuNames + 1); },
         "node 1: name \".\" is a relative path component"},
        {"name ..", Small, [](Bytes& b) { std::copy_n("..\0", 3, b.begin() + cuNames + 1); },
         "node 1: name \"..\" is a relative path component"},
        {"name with /", Small, [](Bytes& b) { b[cuNames + 2] = '/'; }, "node 1: name \"F/o\" contains a path separator"},
        {"name with \\", Small, [](Bytes& b) { b[cuNames + 2] = '\\'; },
         "node 1: name \"F\\o\" contains a path separator"},
        {"name with a control byte", Small, [](Bytes& b) { b[cuNames + 2] = 0x1F; },
         "node 1: name \"F\\x1Fo\" contains a control byte"},
        {"name with DEL", Small, [](Bytes& b) { b[cuNames + 2] = 0x7F; },
         "node 1: name \"F\\x7Fo\" contains a control byte"},
        {"name offset beyond the block", Small, [](Bytes& b) { Put(b, NodeAt(2, eManifestNodeNameOffset), 16); },
         "node 2: name offset 16 is beyond the name block of 16 bytes"},
        {"name without its end", Small,
         [](Bytes& b) {
             // Shrinks the name block to 8 bytes, so "Baz.txt" at offset 5 has no terminator
             // inside it.
             Put(b, HeaderAt(eManifestNameBlockSize), 8);
             // The two trailing 4-byte entries take up the 8 bytes freed.
             Put(b, HeaderAt(eManifestTrailingCount), 2);  // keeps the image size
         },
         "node 2: name runs past the end of the name block"},
        // The hash table.
        {"head inside the buckets", Small, [](Bytes& b) { Put(b, cuHeads, 3); },
         "hash bucket 0: head 3 is outside the chain entries"},
        {"head beyond the table", Small, [](Bytes& b) { Put(b, cuHeads, 7); },
         "hash bucket 0: head 7 is outside the chain entries"},
        {"chain entry beyond the nodes", Small, [](Bytes& b) { Put(b, cuChains, 0x80000009); },
         "hash entry 4 names node 9 outside the node table"},
        {"chain without an end", Small,
         [](Bytes& b) {
             // These two entries are rewritten so that, going by the message, walking from bucket
             // 3's head never reaches an end.
             Put(b, cuChains + 4, 2);
             Put(b, cuChains + 8, 0);
         },
         "hash bucket 3: head 5 starts a chain without an end"},
        // Size continuations.
        {"last node continues its size", Small,
         [](Bytes& b) { Put(b, NodeAt(2, eManifestNodeSize), cuManifestSizeContinues); },
         "node 2: size continues past the node table"},
        {"link to a continuation", WithContinuation, [](Bytes& b) { Put(b, NodeAt(1, eManifestNodeNextSibling), 2); },
         "node 1: next sibling 2 is a size continuation node"},
        {"continuation with links", WithContinuation, [](Bytes& b) { Put(b, NodeAt(2, eManifestNodeFirstChild), 1); },
         "node 2: size continuation with sibling or child links"},
        {"continuation outside the tree", WithContinuation, [](Bytes& b) { Put(b, NodeAt(2, eManifestNodeParent), 2); },
         "node 2: size continuation with parent 2 outside the tree"},
    };
    for (const CDamage& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh image.
        Bytes image = c.base();
        c.edit(image);
        if (c.bReseal) Reseal(image);
        // Messages that begin with "Manifest " are complete; the others get cFormat in front. For
        // example, "no nodes (not even the root)" becomes "Manifest format error: no nodes (not
        // even the root)".
        const std::string expected = std::string(c.message).rfind("Manifest ", 0) == 0 ? c.message : cFormat + c.message;
        EXPECT_EQ(MessageOf([&] { CManifestBin manifest(image.data(), image.size()); }), expected);
    }
}

TEST(ManifestDamageTest, ExceptionClassesFollowTheHierarchy) {
    Bytes image = Small();
    Put(image, HeaderAt(eManifestFormatVersion), 2);
    // A version error throws CManifestFormatException.
    EXPECT_THROW(CManifestBin(image.data(), image.size()), CManifestFormatException);
    image = Small();
    // The last byte belongs to a chain entry, which the checksum covers.
    image.back() ^= 1;
    try {
        CManifestBin manifest(image.data(), image.size());
        FAIL() << "no exception";
    } catch (const CManifestChecksumException& e) {
        // The checksum exception is also a CContentException and keeps its message when seen
        // through that base.
        const CContentException& base = e;
        EXPECT_STREQ(base.what(), "Manifest checksum failed");
    }
}

TEST(ManifestDamageTest, EveryShorterPrefixFails) {
    const Bytes image = WithContinuation();
    // Every length from 0 up to one byte short must throw the format exception, including lengths
    // too short to hold the version.
    for (size_t n = 0; n < image.size(); ++n)
        EXPECT_THROW(CManifestBin(image.data(), n), CManifestFormatException) << n;
    EXPECT_NO_THROW(CManifestBin(image.data(), image.size()));
}

TEST(ManifestDamageTest, ChangingAnyByteButTheSealFailsTheChecksum) {
    const Bytes original = WithContinuation();
    for (size_t at = 0; at < original.size(); ++at) {
        // The version and the declared size are checked before the checksum.
        if (at < 4 || (at >= HeaderAt(eManifestTotalSize) && at < HeaderAt(eManifestTotalSize) + 4)) continue;
        Bytes image = original;
        image[at] ^= 0x10;
        // The checksum does not cover the bytes from the fingerprint field up to the checksum
        // field, so changing them loads without error. "<no exception>" is what MessageOf returns
        // when nothing is thrown.
        const bool bSeal = at >= HeaderAt(eManifestFingerprint) && at < HeaderAt(eManifestChecksum);
        EXPECT_EQ(MessageOf([&] { CManifestBin manifest(image.data(), image.size()); }),
                  bSeal ? "<no exception>" : "Manifest checksum failed")
            << "byte " << at;
    }
}
