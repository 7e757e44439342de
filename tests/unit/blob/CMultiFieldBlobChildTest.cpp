// Child blob objects that edit a field of their parent in place.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "BlobTestImages.h"
#include "blob/CMultiFieldBlob.h"

using common::CMultiFieldBlob;
using namespace blobtest;

namespace {

std::string Data(CMultiFieldBlob& blob, const CMultiFieldBlob::CFieldName& name) {
    uint32_t n = 0;
    const uint8_t* p = blob.FindField(name, &n);
    return p == nullptr ? "<absent>" : std::string(reinterpret_cast<const char*>(p), n);
}

// Parses an image and reads field path[0] / path[1] / ... / leaf.
std::string ReadPath(const Bytes& image, const std::vector<std::string>& path, const std::string& leaf) {
    // The root parses its own copy of the image, so each level of the chain reads that copy and
    // not the caller's vector.
    CMultiFieldBlob root(CMultiFieldBlob::eMakeCopyOfSerializedBlob, image.data(), uint32_t(image.size()), 7, 0);
    // Each entry is built on the entry before it, so the chain has to be torn down from the back.
    std::vector<std::unique_ptr<CMultiFieldBlob>> chain;
    CMultiFieldBlob* current = &root;
    for (const auto& name : path) {
        // A child is opened by name on the current level's field and becomes the next level.
        chain.push_back(std::make_unique<CMultiFieldBlob>(current, name));
        current = chain.back().get();
    }
    // The leaf is read from the deepest level before the chain is released; an empty path reads it
    // straight from the root.
    std::string result = Data(*current, leaf);
    while (!chain.empty()) chain.pop_back();  // children go before their parents
    return result;
}

}  // namespace

TEST(CMultiFieldBlobChild, EditsGoStraightIntoTheParentAndGrowthPropagates) {
    // root { before, keys { sub { } }, after }: a grandchild grows all the way up.
    CMultiFieldBlob root(0, 8);
    root.AddField("before", "b", 1);
    // An empty child field gives the child constructor below a field to attach to.
    root.AddEmptyChildField("keys");
    root.AddField("after", "a", 1);
    {
        CMultiFieldBlob keys(&root, "keys");
        // The child works on the parent's bytes rather than on a copy, and constructing it
        // registers it with the parent.
        EXPECT_EQ(keys.GetMemoryOwnership(), CMultiFieldBlob::eChildBlobReferingToMemoryInParent);
        EXPECT_EQ(root.GetNumRegisteredChildren(), 1u);
        keys.AddEmptyChildField("sub");
        CMultiFieldBlob sub(&keys, "sub");
        // Adding to sub grows sub's field inside keys, and that grows the keys field inside root,
        // which moves the "after" field behind it.
        sub.AddField(1u, "first value", 11);
        // A 500-byte value makes the growth large enough to move data through both levels.
        sub.AddOrUpdateFieldString(2u, std::string(500, 's'));
        keys.AddField("sibling", "z", 1);
        EXPECT_EQ(Data(root, "after"), "a");  // later fields of the root moved intact
        EXPECT_EQ(Data(sub, 1u), "first value");
        // Each child's image fills its field exactly.
        uint32_t n = 0;
        root.FindField("keys", &n);
        EXPECT_EQ(n, keys.GetSizeOfSerializedBlob() + keys.GetSizeOfSpareCapacity());
        keys.FindField("sub", &n);
        EXPECT_EQ(n, sub.GetSizeOfSerializedBlob() + sub.GetSizeOfSpareCapacity());
        // Shrinking a child leaves the room as its spare; the parent is unchanged in size.
        const uint32_t rootSize = root.GetSizeOfSerializedBlob();
        // Deleting the 500-byte value shrinks sub's used size, and the freed bytes stay inside
        // sub's field.
        EXPECT_TRUE(sub.DeleteField(2u));
        EXPECT_EQ(root.GetSizeOfSerializedBlob(), rootSize);
        EXPECT_GE(sub.GetSizeOfSpareCapacity(), 500u);
        // The new field needs a 6-byte field header, a 4-byte numeric name and 16 data bytes, 26
        // in all, which fits in the 500-plus bytes of spare, so no level grows.
        sub.AddField(3u, "reuses the spare", 16);
        EXPECT_EQ(root.GetSizeOfSerializedBlob(), rootSize);
    }
    // Both children unregistered themselves when they went out of scope.
    EXPECT_EQ(root.GetNumRegisteredChildren(), 0u);
    Bytes image = root.GetSerializedImageCopy();
    // Numeric names are stored as their 4 little-endian bytes, so a raw parse finds them by
    // NumName.
    EXPECT_EQ(ReadPath(image, {"keys", "sub"}, NumName(1)), "first value");
    EXPECT_EQ(ReadPath(image, {"keys", "sub"}, NumName(3)), "reuses the spare");
    EXPECT_EQ(ReadPath(image, {"keys"}, "sibling"), "z");
    EXPECT_EQ(ReadPath(image, {}, "after"), "a");
}

TEST(CMultiFieldBlobChild, ChildrenOfACopyOnWriteParentCopyItBeforeWriting) {
    // A root with one field "c" whose data is itself a nested image that holds k = "old".
    const Bytes image = Image({{"c", Str(Image({{"k", "old"}}))}});
    const Bytes keep = image;
    // Copy-on-write over the caller's buffer: reads come from that buffer until the first write.
    CMultiFieldBlob root(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()), 7, 0);
    {
        CMultiFieldBlob child(&root, "c");
        EXPECT_EQ(Data(child, "k"), "old");
        child.AddOrUpdateField("k", "new", 3);  // same size: no growth, still a private copy
    }
    EXPECT_EQ(image, keep);  // the caller's buffer was never written
    // The edit shows in the root's own image.
    EXPECT_EQ(ReadPath(root.GetSerializedImageCopy(), {"c"}, "k"), "new");
}

TEST(CMultiFieldBlobChild, RegistrationRulesAndIndexPositions) {
    CMultiFieldBlob root;
    root.AddEmptyChildField("m");
    {
        CMultiFieldBlob child(&root, "m");
        // A second child on a field that already has one is refused.
        EXPECT_THROW(CMultiFieldBlob(&root, "m"), CMultiFieldBlob::CBlobException);  // one child per field
        // The unary plus turns each captureless lambda into a plain function pointer, so all three
        // share one type and the braced list can be iterated.
        for (auto change : {+[](CMultiFieldBlob& r) { r.AddOrUpdateField("m", "x", 1); },
                            +[](CMultiFieldBlob& r) { r.DeleteField("m"); },
                            +[](CMultiFieldBlob& r) { CMultiFieldBlob other; r.UpdateField("m", &other); }}) {
            try {
                change(root);
                ADD_FAILURE() << "changed a field with a registered child";
            } catch (const CMultiFieldBlob::CAttemptToUpdateFieldWithRegisteredChildException& e) {
                // Each of the three changes must fail with the same exception and message.
                EXPECT_STREQ(e.what(), "CMultiFieldBlob: Attempt to update a field that has a registered child");
            }
        }
        // Fields added before it in name order move its index entry; the
        // child still edits the right field.
        root.AddField("a", "1", 1);
        root.AddField("b", "2", 1);
        child.AddField("inside", "yes", 3);
        // Removing a field that sorts before "m" moves its entry back again.
        root.DeleteField("a");
        child.AddField("again", "ok", 2);
        EXPECT_EQ(ReadPath(root.GetSerializedImageCopy(), {"m"}, "inside"), "yes");
    }
    // With the child gone, the field can be replaced by a whole blob.
    CMultiFieldBlob other;
    other.AddField("n", "1", 1);
    root.UpdateField("m", &other);
    EXPECT_EQ(ReadPath(root.GetSerializedImageCopy(), {"m"}, "n"), "1");
    try {
        // With the third argument true, the call refuses a name that already exists, although the
        // call above replaced the same field.
        root.UpdateField("m", &other, true);
        ADD_FAILURE() << "accepted";
    } catch (const CMultiFieldBlob::CFieldAlreadyExistsException& e) {
        EXPECT_STREQ(e.what(), "CMultiFieldBlob::UpdateField(pNewChild): duplicate field name");
    }
}

TEST(CMultiFieldBlobChild, CompressedChildIsWrittenBackCompressed) {
    // 3000 equal bytes compress to far less than the 200-byte bound checked below.
    std::string text(3000, 'c');
    CMultiFieldBlob inner;
    inner.AddField(1u, text.data(), uint32_t(text.size()));
    inner.SetAutoZLibCompression(9);
    CMultiFieldBlob root(0, 0);
    // The parent stores inner in its compressed form.
    root.UpdateField("zip", &inner);
    root.AddField("tail", "t", 1);
    const Bytes stored = root.GetSerializedImageCopy();
    {
        CMultiFieldBlob child(&root, "zip");  // decoded in place: the parent grows
        EXPECT_GT(root.GetSizeOfSerializedBlob(), stored.size());
        // The child keeps the zlib code it was read with.
        EXPECT_EQ(child.GetAutoPreprocessCode(), CMultiFieldBlob::eZLibCompressed);
        child.AddField(2u, "added", 5);
        // The parent's output holds the child's compressed form again; the
        // bytes saved become the parent's spare.
        Bytes image = root.GetSerializedImageCopy();
        uint32_t n = 0;
        const uint8_t* p = root.FindField("zip", &n);
        // Byte 1 of the stored child image is its preprocessing code.
        EXPECT_EQ(p[1], 'C');
        EXPECT_LT(n, 200u);
        EXPECT_EQ(Data(root, "tail"), "t");
        EXPECT_EQ(Data(child, 2u), "added");  // usable again after the write-back
        EXPECT_EQ(ReadPath(image, {"zip"}, NumName(2)), "added");
        // The original 3000-byte field survives both the decode and the re-compression.
        EXPECT_EQ(ReadPath(image, {"zip"}, NumName(1)), text);
    }
}

TEST(CMultiFieldBlobChild, EncryptedChildIsReencryptedWithItsKey) {
    // Any 16 bytes serve as the AES-128 key here.
    const uint8_t key[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    CMultiFieldBlob secret;
    secret.AddOrUpdateFieldString(1u, "pin");
    secret.SetAutoAES128Encryption(key);
    CMultiFieldBlob root;
    root.UpdateField("s", &secret);
    {
        // An encrypted field can't be opened as a child without the key.
        EXPECT_THROW(CMultiFieldBlob(&root, "s"), CMultiFieldBlob::CRequiresDecryptionKeyException);
        CMultiFieldBlob child(&root, "s", key);
        // The new value is longer, so the encrypted field has to grow.
        child.AddOrUpdateFieldString(1u, "a longer pin than before");
    }
    Bytes image = root.GetSerializedImageCopy();
    // The root itself is plaintext, so it parses without a key.
    CMultiFieldBlob parsed(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()));
    uint32_t n = 0;
    const uint8_t* p = parsed.FindField("s", &n);
    ASSERT_NE(p, nullptr);
    // The stored child is still marked as encrypted.
    EXPECT_EQ(p[1], 'E');
    CMultiFieldBlob child(&parsed, "s", key);
    std::string text;
    EXPECT_TRUE(child.GetFieldAsString(1u, &text));
    EXPECT_EQ(text, "a longer pin than before");
}

TEST(CMultiFieldBlobChild, ChildOutlivingItsParentKeepsAPrivateCopy) {
    // std::optional lets the root be destroyed while the child still exists.
    std::optional<CMultiFieldBlob> root(std::in_place);
    root->AddEmptyChildField("c");
    CMultiFieldBlob child(&*root, "c");
    child.AddField("k", "v", 1);
    root.reset();  // reported as a failed check, not a crash
    // The child drops its link to the destroyed parent.
    EXPECT_EQ(child.GetParentBlob(), nullptr);
    // Its data is still readable after the parent is gone.
    EXPECT_EQ(Data(child, "k"), "v");
}
