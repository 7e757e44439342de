// Image format, index order, edits, spare capacity and growth of the
// multi-field blob, plus compressed and encrypted images.
#include "blob/CMultiFieldBlob.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BlobTestImages.h"

using common::CMultiFieldBlob;
using namespace blobtest;

namespace {

// Sixteen bytes, the AES-128 key size taken by SetAutoAES128Encryption and the decrypting
// constructor.
const uint8_t cKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Collects names in iteration order, which is name order, not the order fields were added.
std::vector<std::string> Names(CMultiFieldBlob& blob) {
    std::vector<std::string> names;
    for (auto f : blob) names.emplace_back(f.Name());
    return names;
}

// Returns "<absent>" for a missing field so it differs from a present field with empty data.
std::string Data(CMultiFieldBlob& blob, const CMultiFieldBlob::CFieldName& name) {
    uint32_t n = 0;
    const uint8_t* p = blob.FindField(name, &n);
    if (p == nullptr) return "<absent>";
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// A default blob shares the empty image copy-on-write instead of owning a buffer.
TEST(CMultiFieldBlob, EmptyBlobIsTheTenByteImage) {
    CMultiFieldBlob blob;
    EXPECT_EQ(blob.GetSerializedImageCopy(), (Bytes{0x01, 0x50, 0x0A, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(blob.GetMemoryOwnership(), CMultiFieldBlob::eCopyOnWrite);
    EXPECT_EQ(blob.GetNumFields(), 0u);
    EXPECT_EQ(blob.begin(), blob.end());
}

TEST(CMultiFieldBlob, FieldsStandInAddedOrderAndIterateInNameOrder) {
    CMultiFieldBlob blob(0, 64);
    blob.AddField(1u, "one", 3);
    blob.AddField(256u, "two-five-six", 12);
    blob.AddField("ab", "x", 1);
    // A nullptr with length 0 is accepted and stores a present, empty field.
    blob.AddField("b", nullptr, 0);
    blob.AddField(std::string(), "empty name", 10);
    // The image keeps insertion order; the spare was taken exactly, the
    // growth reserve stays behind the image as unused area.
    Bytes expected = Image({{NumName(1), "one"}, {NumName(256), "two-five-six"}, {"ab", "x"}, {"b", ""}, {"", "empty name"}});
    EXPECT_EQ(blob.GetSerializedImageCopy(), expected);
    EXPECT_EQ(blob.GetSizeOfSpareCapacity(), 0u);
    // Shorter names first, then bytes: 256 (00 01 00 00) before 1 (01 00 00 00).
    EXPECT_EQ(Names(blob), (std::vector<std::string>{"", "b", "ab", NumName(256), NumName(1)}));
    // Positions index the name-ordered list, so position 3 is 256 and position 4 is 1.
    EXPECT_EQ(blob.GetNumericFieldName(3), 256u);
    EXPECT_EQ(blob.GetNumericFieldName(4), 1u);
    EXPECT_EQ(Data(blob, 1u), "one");
    EXPECT_EQ(Data(blob, "b"), "");
    // Without a length pointer FindField still returns non-null for a zero-length field, so
    // presence and emptiness stay separate.
    EXPECT_NE(blob.FindField("b"), nullptr);  // present with zero length
    EXPECT_EQ(blob.FindField("c"), nullptr);

    // The same image parsed back gives the same index.
    CMultiFieldBlob parsed(CMultiFieldBlob::eCopyOnWrite, expected.data(), uint32_t(expected.size()));
    EXPECT_EQ(Names(parsed), Names(blob));
}

TEST(CMultiFieldBlob, AccessorErrors) {
    CMultiFieldBlob blob;
    blob.AddField("nam", "abc", 3);            // not terminated
    blob.AddField(7u, "", 0);                  // zero length
    blob.AddOrUpdateFieldString(8u, "text");   // terminated
    uint32_t pos = 0;
    ASSERT_NE(blob.FindField("nam", nullptr, &pos), nullptr);
    // The inner catch checks the message, then rethrows so EXPECT_THROW still sees the type.
    EXPECT_THROW(
        {
            try {
                blob.GetNumericFieldName(pos);
            } catch (const CMultiFieldBlob::CFieldNameNotNumeriCBlobException& e) {
                EXPECT_STREQ(e.what(), "GetNumericFieldName(): not numeric");
                throw;
            }
        },
        CMultiFieldBlob::CFieldNameNotNumeriCBlobException);
    // An unterminated field and a zero-length field are refused with the same message.
    for (auto name : {CMultiFieldBlob::CFieldName("nam"), CMultiFieldBlob::CFieldName(7u)}) {
        ASSERT_NE(blob.FindField(name, nullptr, &pos), nullptr);
        try {
            blob.GetFieldDataAsCString(pos);
            ADD_FAILURE() << "accepted";
        } catch (const CMultiFieldBlob::CStringFieldNotTerminatedException& e) {
            EXPECT_STREQ(e.what(), "GetFieldDataAsCString() zero-length or not null-terminated");
        }
    }
    std::string text;
    // The stored terminator is not part of the returned text, which equals "text".
    EXPECT_TRUE(blob.GetFieldAsString(8u, &text));
    EXPECT_EQ(text, "text");
    try {
        blob.AddField("nam", "x", 1);
        ADD_FAILURE() << "accepted";
    } catch (const CMultiFieldBlob::CFieldAlreadyExistsException& e) {
        EXPECT_STREQ(e.what(), "CMultiFieldBlob::AddField(): Field already exists");
    }
}

TEST(CMultiFieldBlob, AddOrUpdateResizesInPlaceAndKeepsOtherFields) {
    // Zero growth reserve, so every growth here reallocates.
    CMultiFieldBlob blob(0, 0);
    // Returns true when the field is added and false when an existing one is updated.
    EXPECT_TRUE(blob.AddOrUpdateFieldU32(1u, 5));
    blob.AddField(2u, "second", 6);
    blob.AddField(3u, "third", 5);
    // Grows field 2 from 6 to 26 bytes while field 3 sits after it; the checks below show field 3
    // intact.
    EXPECT_FALSE(blob.AddOrUpdateField(2u, "a much longer second value", 26));
    EXPECT_FALSE(blob.AddOrUpdateFieldU32(1u, 0xAABBCCDD));
    uint32_t v = 0;
    EXPECT_TRUE(blob.GetFieldAsU32(1u, &v));
    EXPECT_EQ(v, 0xAABBCCDDu);
    EXPECT_EQ(Data(blob, 2u), "a much longer second value");
    EXPECT_EQ(Data(blob, 3u), "third");
    // Shrinks field 2 to one byte; the parse below confirms field 3 was moved down correctly.
    EXPECT_FALSE(blob.AddOrUpdateField(2u, "s", 1));
    Bytes image = blob.GetSerializedImageCopy();
    CMultiFieldBlob parsed(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()));
    EXPECT_EQ(Data(parsed, 2u), "s");
    EXPECT_EQ(Data(parsed, 3u), "third");
    uint16_t u16 = 0;
    // Field 3 holds 5 bytes, so reading it as a 16-bit value is refused.
    EXPECT_THROW(parsed.GetFieldAsU16(3u, &u16), CMultiFieldBlob::CBlobException);
    // Unlike AddOrUpdateField, UpdateField requires the field to exist.
    EXPECT_THROW(parsed.UpdateField(9u, "x", 1), CMultiFieldBlob::CFieldDoesNotExistException);
}

TEST(CMultiFieldBlob, AddWithinSpareKeepsSizePlusSpareAndDeleteRestoresZeroedSpare) {
    const Bytes original = Image({{"keep", "1234"}}, 100);
    auto* buffer = static_cast<uint8_t*>(std::malloc(original.size()));
    std::memcpy(buffer, original.data(), original.size());
    // The blob now owns the malloced buffer and frees it itself.
    CMultiFieldBlob blob(CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, buffer, uint32_t(original.size()), 7, 0);
    // An add that fits in the spare moves bytes from spare into the image, so this sum stays
    // fixed.
    const uint32_t total = blob.GetSizeOfSerializedBlob() + blob.GetSizeOfSpareCapacity();
    blob.AddField("extra", "some data that fills spare", 26);
    EXPECT_EQ(blob.GetSizeOfSerializedBlob() + blob.GetSizeOfSpareCapacity(), total);
    // "extra" takes 6 + 5 + 26 = 37 bytes, leaving 63 of the 100.
    EXPECT_EQ(blob.GetSizeOfSpareCapacity(), 100u - (6 + 5 + 26));
    // Returns whether a field was removed, so the repeat gives false.
    EXPECT_TRUE(blob.DeleteField("extra"));
    EXPECT_FALSE(blob.DeleteField("extra"));
    EXPECT_EQ(blob.GetSerializedImageCopy(), original);  // spare back to zero bytes
}

TEST(CMultiFieldBlob, GrowthFollowsTheOwnershipRules) {
    {
        SCOPED_TRACE("copy-on-write: the first change copies with the required spare and the reserve behind it");
        // Starts copy-on-write with a 50-byte reserve; the first add copies into a malloced
        // buffer.
        CMultiFieldBlob blob(0, 50);
        blob.AddField(1u, "0123456789", 10);
        EXPECT_EQ(blob.GetMemoryOwnership(), CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob);
        // 10 header + 20 for the field (6 + 4-byte numeric name + 10 data) + the 50 reserve.
        EXPECT_EQ(blob.GetSizeOfBlobBufferIncludingUnusedAreaAtEnd(), 10u + 20 + 50);
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), 50u);
        blob.AddField(2u, "0123456789", 10);  // taken from the unused area
        EXPECT_EQ(blob.GetSizeOfBlobBufferIncludingUnusedAreaAtEnd(), 80u);
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), 30u);
        blob.AddField(3u, std::string(40, 'x').data(), 40);  // needs 50, has 30: realloc
        // After the realloc the image is 10 + 20 + 20 + 50 = 100 with no spare, and a fresh
        // 50-byte reserve follows, giving 150.
        EXPECT_EQ(blob.GetSizeOfSerializedBlob(), 10u + 20 + 20 + 50);
        EXPECT_EQ(blob.GetSizeOfSpareCapacity(), 0u);
        EXPECT_EQ(blob.GetSizeOfBlobBufferIncludingUnusedAreaAtEnd(), 100u + 50);
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), 50u);
    }
    {
        SCOPED_TRACE("make-a-copy: spare raised to the growth reserve");
        Bytes image = Image({{"a", "b"}});
        // Here the reserve becomes spare inside the image, not unused area, so the serialized copy
        // grows by 300.
        CMultiFieldBlob blob(CMultiFieldBlob::eMakeCopyOfSerializedBlob, image.data(), uint32_t(image.size()), 7, 300);
        EXPECT_EQ(blob.GetMemoryOwnership(), CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob);
        EXPECT_EQ(blob.GetSizeOfSpareCapacity(), 300u);
        EXPECT_EQ(blob.GetSerializedImageCopy().size(), image.size() + 300);
    }
    {
        SCOPED_TRACE("fixed buffer: edited in place, grows into its unused area only");
        Bytes image = Image({{"a", "b"}});
        Bytes buffer = image;
        buffer.resize(image.size() + 20, 0xEE);  // unused area holds garbage
        // The blob edits the caller's vector in place and never reallocates or frees it.
        CMultiFieldBlob blob(CMultiFieldBlob::eFixedSizeUnowned, buffer.data(), uint32_t(buffer.size()), 7, 0);
        blob.AddField("c", "dddd", 4);  // 11 bytes out of the unused 20
        EXPECT_EQ(Str(Bytes(buffer.begin(), buffer.begin() + image.size() + 11)),
                  Str(Image({{"a", "b"}, {"c", "dddd"}})));
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), 9u);
        try {
            // "e" needs 6 + 1 + 10 = 17 bytes, but only 9 are left.
            blob.AddField("e", "0123456789", 10);
            ADD_FAILURE() << "grew a fixed buffer";
        } catch (const CMultiFieldBlob::CBlobException&) {
            ADD_FAILURE() << "wrong class";
        } catch (const common::CRuntimeError& e) {
            EXPECT_STREQ(e.what(),
                         "CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): attempt to grow eFixedSizeUnowned blob");
        }
        EXPECT_EQ(Data(blob, "c"), "dddd");  // unchanged after the failure
    }
}

TEST(CMultiFieldBlob, AddFieldsAddsAllOrNothing) {
    CMultiFieldBlob blob(0, 0);
    blob.AddField("x", "1", 1);
    std::vector<CMultiFieldBlob::TFieldToAdd> fields = {{"b", "2", 1}, {"a", "3", 1}, {5u, "4", 1}};
    blob.AddFields(fields);
    EXPECT_EQ(Names(blob), (std::vector<std::string>{"a", "b", "x", NumName(5)}));
    // The image holds the batch in the given order after "x", while iteration is by name.
    EXPECT_EQ(blob.GetSerializedImageCopy(), Image({{"x", "1"}, {"b", "2"}, {"a", "3"}, {NumName(5), "4"}}));
    const Bytes before = blob.GetSerializedImageCopy();
    // The first batch repeats the existing "x", the second repeats "n" within itself; each must be
    // refused before anything is added.
    for (auto bad : {std::vector<CMultiFieldBlob::TFieldToAdd>{{"n", "1", 1}, {"x", "2", 1}},
                     std::vector<CMultiFieldBlob::TFieldToAdd>{{"n", "1", 1}, {"m", "2", 1}, {"n", "3", 1}}}) {
        try {
            blob.AddFields(bad);
            ADD_FAILURE() << "accepted";
        } catch (const CMultiFieldBlob::CFieldAlreadyExistsException& e) {
            EXPECT_STREQ(e.what(), "CMultiFieldBlob::AddFields(): duplicate field name");
        }
        EXPECT_EQ(blob.GetSerializedImageCopy(), before);
        EXPECT_EQ(blob.GetNumFields(), 4u);
    }
}

TEST(CMultiFieldBlob, DataTakenFromTheSameBlobSurvivesGrowth) {
    CMultiFieldBlob blob(0, 0);
    std::string big(1000, 'q');
    blob.AddField(1u, big.data(), uint32_t(big.size()));
    uint32_t n = 0;
    const uint8_t* p = blob.FindField(1u, &n);
    blob.AddField(2u, p, n);  // forces a realloc while p points into the old buffer
    // The new field holds all 1000 bytes although their source lay in the buffer that was
    // replaced.
    EXPECT_EQ(Data(blob, 2u), big);
}

TEST(CMultiFieldBlob, CopyAndSwap) {
    CMultiFieldBlob a(0, 16);
    a.AddField("k", "v", 1);
    // The copy is independent: adding to it leaves a with one field.
    CMultiFieldBlob copy(a);
    copy.AddField("k2", "v2", 2);
    EXPECT_EQ(a.GetNumFields(), 1u);
    EXPECT_EQ(copy.GetNumFields(), 2u);
    // Unused area, spare and serialized size together make up the whole buffer.
    EXPECT_EQ(copy.GetSizeOfUnusedAreaAfterEndOfBlob() + copy.GetSizeOfSpareCapacity() + copy.GetSizeOfSerializedBlob(),
              copy.GetSizeOfBlobBufferIncludingUnusedAreaAtEnd());
    CMultiFieldBlob empty;
    CMultiFieldBlob sharing(empty);  // copy-on-write copies share the image
    EXPECT_EQ(sharing.GetMemoryOwnership(), CMultiFieldBlob::eCopyOnWrite);
    a.SetAutoZLibCompression(9);
    // Swap exchanges the preprocessing setting along with the fields, so copy now has zlib.
    a.Swap(copy);
    EXPECT_EQ(a.GetNumFields(), 2u);
    EXPECT_EQ(copy.GetAutoPreprocessCode(), CMultiFieldBlob::eZLibCompressed);
    // Assignment carries the fields but not the compression setting, so a is plaintext again.
    a = copy;
    EXPECT_EQ(a.GetNumFields(), 1u);
    EXPECT_EQ(a.GetAutoPreprocessCode(), CMultiFieldBlob::ePlaintext);  // copies write plaintext
}

// ---- compressed and encrypted images ------------------------------------------

TEST(CMultiFieldBlob, CompressedImageRoundTrip) {
    CMultiFieldBlob blob(0, 0);
    std::string text(5000, 'z');
    blob.AddField("text", text.data(), uint32_t(text.size()));
    blob.AddField(9u, "nine", 4);
    const Bytes plain = blob.GetSerializedImageCopy();
    blob.SetAutoZLibCompression(6);
    Bytes image = blob.GetSerializedImageCopy();
    // Header checked below: byte 1 is 'C', the 32-bit value at offset 2 is the image size, at 10
    // the plaintext size, offsets 6 and 14 are zero, and the 16-bit value at 18 is the level.
    ASSERT_GT(image.size(), 20u);
    EXPECT_EQ(image[0], 0x01);
    EXPECT_EQ(image[1], 'C');
    EXPECT_EQ(GetLE32(image, 2), image.size());
    EXPECT_EQ(GetLE32(image, 6), 0u);
    EXPECT_EQ(GetLE32(image, 10), plain.size());
    EXPECT_EQ(GetLE32(image, 14), 0u);
    EXPECT_EQ(image[18] | image[19] << 8, 6);
    EXPECT_LT(image.size(), plain.size());
    // Reading it keeps the settings; unchanged, the same image comes out.
    CMultiFieldBlob parsed(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()));
    EXPECT_EQ(Data(parsed, "text"), text);
    EXPECT_EQ(parsed.GetAutoPreprocessCode(), CMultiFieldBlob::eZLibCompressed);
    EXPECT_EQ(parsed.GetAutoZLibCompressionLevel(), 6);
    EXPECT_EQ(parsed.GetSerializedImageCopy(), image);
    // The setting persists, so after a change the image is compressed again.
    parsed.DeleteField(9u);
    Bytes again = parsed.GetSerializedImageCopy();
    EXPECT_EQ(again[1], 'C');
    parsed.ClearAutoPreprocessing();
    EXPECT_EQ(parsed.GetSerializedImageCopy()[1], 'P');
    // No gain: the plaintext image is the output.
    CMultiFieldBlob tiny;
    tiny.AddField(1u, "a", 1);
    tiny.SetAutoZLibCompression(9);
    EXPECT_EQ(tiny.GetSerializedImageCopy(), Image({{NumName(1), "a"}}));
    // Level 9 is accepted and 10 refused.
    EXPECT_THROW(tiny.SetAutoZLibCompression(10), CMultiFieldBlob::CBlobException);
}

TEST(CMultiFieldBlob, EncryptedImageSizeKeyAndMac) {
    // P = 16: header + one field with empty name and data.
    CMultiFieldBlob blob;
    // Empty name and no data take 6 bytes, plus the 10-byte header gives 16.
    blob.AddField(std::string(), nullptr, 0);
    ASSERT_EQ(blob.GetSizeOfSerializedBlob() + blob.GetSizeOfSpareCapacity(), 16u);
    blob.SetAutoAES128Encryption(cKey);
    Bytes image = blob.GetSerializedImageCopy();
    // 16 plaintext bytes give ((16 + 16) & ~15) + 50 = 82.
    EXPECT_EQ(image.size(), 82u);
    EXPECT_EQ(image[1], 'E');
    EXPECT_EQ(GetLE32(image, 2), 82u);
    EXPECT_EQ(GetLE32(image, 10), 16u);
    // The formula rounds P + 16 down to a multiple of 16 and adds 50: P = 15 gives 66, P = 32
    // gives 98, P = 1000 gives 1058.
    for (uint32_t p : {10u, 15u, 31u, 32u, 1000u}) {
        // A spare of p - 10 after the empty header makes size plus spare equal p.
        Bytes empty = Image({}, p - 10);
        CMultiFieldBlob sized(CMultiFieldBlob::eMakeCopyOfSerializedBlob, empty.data(), p, 7, 0);
        sized.SetAutoAES128Encryption(cKey);
        EXPECT_EQ(sized.GetSerializedImageCopy().size(), ((p + 16) & ~15u) + 50) << p;
    }

    blob.ClearAutoPreprocessing();
    blob.AddField("secret", "value", 5);
    blob.SetAutoAES128Encryption(cKey);
    image = blob.GetSerializedImageCopy();
    try {
        // An encrypted image with no key supplied is refused at construction.
        CMultiFieldBlob noKey(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()));
        ADD_FAILURE() << "read without a key";
    } catch (const CMultiFieldBlob::CRequiresDecryptionKeyException& e) {
        EXPECT_STREQ(e.what(), "CMultiFieldBlob(pSerialized): No decryption key supplied for encrypted blob");
    }
    CMultiFieldBlob parsed(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()), 7, 0, cKey);
    EXPECT_EQ(Data(parsed, "secret"), "value");
    // Re-encrypted after a change with the key it was read with.
    parsed.AddField("more", "x", 1);
    Bytes again = parsed.GetSerializedImageCopy();
    EXPECT_EQ(again[1], 'E');
    CMultiFieldBlob reread(CMultiFieldBlob::eCopyOnWrite, again.data(), uint32_t(again.size()), 7, 0, cKey);
    EXPECT_EQ(Data(reread, "more"), "x");

    const uint8_t wrongKey[16] = {};
    Bytes flipped = image;
    flipped[40] ^= 0x01;  // a ciphertext bit
    // A key other than cKey and a flipped ciphertext bit both end in the same MAC failure.
    for (auto [bytes, key] : {std::pair{image, wrongKey}, std::pair{flipped, cKey}}) {
        try {
            CMultiFieldBlob bad(CMultiFieldBlob::eCopyOnWrite, bytes.data(), uint32_t(bytes.size()), 7, 0, key);
            ADD_FAILURE() << "accepted";
        } catch (const CMultiFieldBlob::CInvalidSerializedBlobException& e) {
            EXPECT_STREQ(e.what(), "CMultiFieldBlob(pSerialized): decrypted blob failed MAC");
        }
    }
}

TEST(CMultiFieldBlob, OwnedBufferIsKeptByTheCallerOnlyWhenConstructionFails) {
    Bytes bad = With(Image({{"a", "1"}}), [](Bytes& b) { SetLE32(b, 12, 50); });
    auto* buffer = static_cast<uint8_t*>(std::malloc(bad.size()));
    std::memcpy(buffer, bad.data(), bad.size());
    // When construction throws, the blob has not taken the buffer, so the caller must free it.
    EXPECT_THROW(CMultiFieldBlob(CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, buffer, uint32_t(bad.size())),
                 CMultiFieldBlob::CInvalidSerializedBlobException);
    std::free(buffer);  // still ours: the sanitizer build catches a double free

    // A compressed image handed over is kept as the unchanged output form.
    CMultiFieldBlob source(0, 0);
    source.AddField(1u, std::string(1000, 'a').data(), 1000);
    source.SetAutoZLibCompression(3);
    const Bytes zipped = source.GetSerializedImageCopy();
    buffer = static_cast<uint8_t*>(std::malloc(zipped.size()));
    std::memcpy(buffer, zipped.data(), zipped.size());
    CMultiFieldBlob owner(CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, buffer, uint32_t(zipped.size()));
    EXPECT_EQ(owner.GetCacheState(), CMultiFieldBlob::eCachedMallocedPreprocessedVersion);
    uint32_t n = 0;
    // The very buffer handed over comes back with its length, so nothing was re-encoded.
    EXPECT_EQ(owner.GetSerializedImage(&n), buffer);
    EXPECT_EQ(n, zipped.size());
}
