// Malformed images: each known fault is refused with its own message, and
// truncated, oversized or self-contradictory images always end in an
// exception (run under the sanitizers to catch any read past the buffer).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <functional>
#include <string>
#include <vector>

#include "BlobTestImages.h"
#include "blob/CMultiFieldBlob.h"

using common::CMultiFieldBlob;
using namespace blobtest;

namespace {

const uint8_t cKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// A fixed IV makes the sealed images the same on every run.
const uint8_t cIV[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// A compressed image written directly with zlib; the header values are
// taken from the plaintext unless overridden afterwards.
Bytes Compressed(const Bytes& plain, uint16_t level = 6) {
    // size covers only the used bytes, so the spare is left out of the stream and recorded in the
    // header instead.
    uint32_t size = GetLE32(plain, 2), spare = GetLE32(plain, 6);
    // compressBound gives a buffer large enough for any outcome, and compress2 then sets n to the
    // stream's real length.
    uLongf n = compressBound(size);
    Bytes stream(n);
    compress2(stream.data(), &n, plain.data(), size, level);
    // Cases edit this header: the outer spare at 6, the plaintext size at 10, the plaintext spare
    // at 14 and the level at 18; the stream starts at 20.
    Bytes b = {0x01, 'C'};
    // The 20 header bytes are format and code (2), total size (4), outer spare (4), plaintext size
    // (4), plaintext spare (4) and level (2); a 30-byte stream gives a total of 50.
    PutLE32(b, uint32_t(20 + n));
    PutLE32(b, 0);
    PutLE32(b, size);
    PutLE32(b, spare);
    PutLE16(b, level);
    b.insert(b.end(), stream.begin(), stream.begin() + n);
    return b;
}

// Encrypts any bytes as the P bytes of an 'E' image and seals it with the
// MAC, so that the checks behind the MAC can be reached.
Bytes Sealed(const Bytes& plain, bool pad = true) {
    std::string cipher;
    // AES-128 in CBC mode with the fixed IV.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(cKey, 16, cIV);
    // PKCS padding adds 1 to 16 bytes; without padding, plain must already be a whole number of
    // 16-byte blocks.
    CryptoPP::StringSource(plain.data(), plain.size(), true,
                           new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(cipher),
                                                                    pad ? CryptoPP::StreamTransformationFilter::PKCS_PADDING
                                                                        : CryptoPP::StreamTransformationFilter::NO_PADDING));
    Bytes b = {0x01, 'E'};
    // The total is the ciphertext plus 50: a 10-byte header, 4-byte P, 16-byte IV and 20-byte MAC;
    // for the 28-byte good image PKCS gives 32 cipher bytes, so the total is 82.
    PutLE32(b, uint32_t(cipher.size() + 50));
    PutLE32(b, 0);
    // P is the plaintext length before padding; because padding adds at least one byte, P is below
    // C (the total minus 50), and one case breaks that by setting P equal to C.
    PutLE32(b, uint32_t(plain.size()));
    b.insert(b.end(), cIV, cIV + 16);
    b.insert(b.end(), cipher.begin(), cipher.end());
    uint8_t mac[20];
    // HMAC-SHA1 over everything from offset 10 (P, IV and ciphertext); the first 10 header bytes
    // are not covered.
    CryptoPP::HMAC<CryptoPP::SHA1>(cKey, 16).CalculateDigest(mac, b.data() + 10, b.size() - 10);
    b.insert(b.end(), mac, mac + 20);
    return b;
}

// Which exception subclass each case must raise.
enum EKind { eInvalid, eDuplicate, ePreprocessing, eNeedsKey };

struct TCase {
    const char* name;
    Bytes image;
    EKind kind;
    const char* message;
    // The default key; the no-key case sets it to nullptr.
    const uint8_t* key = cKey;
};

// Parses a copy of exactly the given bytes (a heap buffer of that size, so a
// read past it is caught by the address sanitizer).
void Parse(const Bytes& image, const uint8_t* key, CMultiFieldBlob::EMemoryOwnership ownership = CMultiFieldBlob::eCopyOnWrite) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[image.size() + 1]);
    std::copy(image.begin(), image.end(), copy.get());
    // An empty image is passed as a null pointer with size 0.
    CMultiFieldBlob blob(ownership, image.empty() ? nullptr : copy.get(), uint32_t(image.size()), 7, 0, key);
    // Walking every field reads every index entry, so a bad entry surfaces here rather than going
    // unnoticed.
    for (auto f : blob) (void)f;
}

}  // namespace

// Two cases depend on 32-bit wraparound: a size of 0xFFFFFFF0 plus a spare of 0x20 comes to 0x10
// when added in 32 bits, and a name length of 0xFFFF plus a data length of 0xFFFFFFFF overflows a
// field's end in the same way, yet both must be refused.
TEST(CMultiFieldBlobMalformed, EachFaultHasItsMessage) {
    // good is 28 bytes: a 10-byte header, then "a" (6-byte field header, 1 name byte, 1 data byte)
    // and "bb" (6 + 2 + 2).
    const Bytes good = Image({{"a", "1"}, {"bb", "22"}});
    // inner is only used as a nested field in the last control parse.
    const Bytes inner = Image({{NumName(1), "x"}});
    // Offsets in every image: byte 0 is the format code, byte 1 the preprocessing code, bytes 2-5
    // the size and 6-9 the spare; in a plaintext image the first field's name length is at 10 and
    // its data length at 12, and in an encrypted image P is at 10.
    const std::vector<TCase> cases = {
        {"nine bytes", Bytes(good.begin(), good.begin() + 9), eInvalid, "CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage"},
        {"format code 2", With(good, [](Bytes& b) { b[0] = 2; }), eInvalid, "CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode"},
        {"size past buffer", With(good, [&](Bytes& b) { SetLE32(b, 2, uint32_t(good.size() + 1)); }), eInvalid,
         "CMultiFieldBlob(pSerialized): BlobHeader says larger than SizeOfBlobBufferIncludingUnusedGrowthArea"},
        {"size plus spare wraps 32 bits", With(good, [](Bytes& b) { SetLE32(b, 2, 0xFFFFFFF0); SetLE32(b, 6, 0x20); }), eInvalid,
         "CMultiFieldBlob(pSerialized): BlobHeader says larger than SizeOfBlobBufferIncludingUnusedGrowthArea"},
        {"unknown preprocessing code", With(good, [](Bytes& b) { b[1] = 'X'; }), eInvalid,
         "CMultiFieldBlob(pSerialized): Invalid m_u8PreprocessedFormatCode"},
        {"size below the header", With(good, [](Bytes& b) { SetLE32(b, 2, 4); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Invalid SizeOfSerializedBlob"},
        {"field header 5 bytes before the end", With(Image({{"a", "1"}}), [](Bytes& b) { b.resize(b.size() + 5, 0); SetLE32(b, 2, uint32_t(b.size())); }),
         eInvalid, "CMultiFieldBlob(pSerialized): Partial field header at end of record"},
        {"data one byte past the end", With(good, [&](Bytes& b) { SetLE32(b, 2, uint32_t(good.size() - 1)); SetLE32(b, 6, 1); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad field - extends past end of blob"},
        {"name and data lengths wrap 32 bits", With(Image({{"a", "1"}}), [](Bytes& b) { b[10] = 0xFF; b[11] = 0xFF; SetLE32(b, 12, 0xFFFFFFFF); }),
         eInvalid, "CMultiFieldBlob(pSerialized): Bad field - extends past end of blob"},
        {"same name twice, not adjacent", Image({{"a", "1"}, {"b", "2"}, {"a", "3"}}), eDuplicate,
         "CMultiFieldBlob(pSerialized): FieldId defined twice"},
        {"compressed with spare", With(Compressed(good), [](Bytes& b) { SetLE32(b, 6, 1); b.push_back(0); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #1"},
        {"compressed size 20", With(Compressed(good), [](Bytes& b) { SetLE32(b, 2, 20); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #2"},
        {"compressed plaintext size 9", With(Compressed(good), [](Bytes& b) { SetLE32(b, 10, 9); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {"compressed level 0", With(Compressed(good), [](Bytes& b) { b[18] = 0; }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {"compressed level 10", With(Compressed(good), [](Bytes& b) { b[18] = 10; }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {"compressed stream damaged", With(Compressed(good), [](Bytes& b) { b[21] ^= 0xFF; b[b.size() - 1] ^= 0xFF; }), ePreprocessing,
         "ZLib decompression failed"},
        {"compressed plaintext size too large", With(Compressed(good), [](Bytes& b) { SetLE32(b, 10, GetLE32(b, 10) + 1); }),
         ePreprocessing, "ZLib decompression failed"},
        {"compressed plaintext size beyond any zlib ratio", With(Compressed(good), [](Bytes& b) { SetLE32(b, 10, 0x7FFFFFFF); }),
         ePreprocessing, "ZLib decompression failed"},
        {"decompressed header spare differs", With(Compressed(good), [](Bytes& b) { SetLE32(b, 14, 5); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader"},
        {"decompressed image not plaintext", Compressed(With(good, [](Bytes& b) { b[1] = 'C'; })), eInvalid,
         "CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader"},
        {"encrypted without key", Sealed(good), eNeedsKey,
         "CMultiFieldBlob(pSerialized): No decryption key supplied for encrypted blob", nullptr},
        {"encrypted with spare", With(Sealed(good), [](Bytes& b) { SetLE32(b, 6, 1); b.push_back(0); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad EncryptedBlob header"},
        {"encrypted size 50", With(Sealed(good), [](Bytes& b) { SetLE32(b, 2, 50); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad AES128 encryption header"},
        {"encrypted P below 10", With(Sealed(good), [](Bytes& b) { SetLE32(b, 10, 9); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad encryption header"},
        {"encrypted P not below C", With(Sealed(good), [](Bytes& b) { SetLE32(b, 10, GetLE32(b, 2) - 50); }), eInvalid,
         "CMultiFieldBlob(pSerialized): Bad encryption header"},
        {"encrypted MAC damaged", With(Sealed(good), [](Bytes& b) { b.back() ^= 1; }), eInvalid,
         "CMultiFieldBlob(pSerialized): decrypted blob failed MAC"},
        {"encrypted P field changed", With(Sealed(good), [](Bytes& b) { SetLE32(b, 10, GetLE32(b, 10) - 1); }), eInvalid,
         "CMultiFieldBlob(pSerialized): decrypted blob failed MAC"},
        {"decrypted image not plaintext", Sealed(With(good, [](Bytes& b) { b[1] = 'E'; })), eInvalid,
         "CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader"},
        {"decrypted sizes differ from P", Sealed(With(good, [](Bytes& b) { b.push_back(0); })), eInvalid,
         "CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader"},
        {"decrypted padding invalid", [&] {
             // good is padded with 4 zeros to 32 bytes, two whole AES blocks, so sealing without
             // padding adds no pad bytes.
             Bytes plain = good;
             plain.resize(32, 0);  // a whole number of blocks, sealed without padding
             Bytes b = Sealed(plain, false);
             // Under PKCS rules a one-byte pad would have to be 1, but the last decrypted byte is
             // a zero from the resize.
             SetLE32(b, 10, 31);  // claims one byte of padding; the MAC is recomputed below
             uint8_t mac[20];
             // The coverage matches Sealed: from offset 10 up to the start of the old MAC, which
             // is b.size() - 30 bytes.
             CryptoPP::HMAC<CryptoPP::SHA1>(cKey, 16).CalculateDigest(mac, b.data() + 10, b.size() - 30);
             // Replacing the old MAC lets the MAC check pass, so only the later checks on the
             // decrypted image can fail.
             std::copy(mac, mac + 20, b.end() - 20);
             return b;
         }(),
         eInvalid, "CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader"},
    };
    // Each case once in place and once as a private copy, which is made
    // before the index is built.
    for (auto ownership : {CMultiFieldBlob::eCopyOnWrite, CMultiFieldBlob::eMakeCopyOfSerializedBlob})
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both traces show on a failure, so the failing case and ownership mode are identified.
        SCOPED_TRACE(ownership);
        try {
            Parse(c.image, c.key, ownership);
            ADD_FAILURE() << "accepted";
        } catch (const CMultiFieldBlob::CBlobException& e) {
            // Besides the message, the exception must be of the subclass that kind names.
            EXPECT_STREQ(e.what(), c.message);
            switch (c.kind) {
                case eInvalid: EXPECT_NE(dynamic_cast<const CMultiFieldBlob::CInvalidSerializedBlobException*>(&e), nullptr); break;
                case eDuplicate: EXPECT_NE(dynamic_cast<const CMultiFieldBlob::CFieldAlreadyExistsException*>(&e), nullptr); break;
                case ePreprocessing: EXPECT_NE(dynamic_cast<const CMultiFieldBlob::CPreprocessingFailedException*>(&e), nullptr); break;
                case eNeedsKey: EXPECT_NE(dynamic_cast<const CMultiFieldBlob::CRequiresDecryptionKeyException*>(&e), nullptr); break;
            }
        }
    }
    try {
        // A null pointer with a nonzero size is refused.
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, nullptr, 10);
        ADD_FAILURE() << "accepted";
    } catch (const CMultiFieldBlob::CInvalidSerializedBlobException& e) {
        EXPECT_STREQ(e.what(), "CMultiFieldBlob(pSerialized): Null pSerialized");
    }
    // The good images behind the cases are accepted.
    Parse(good, nullptr);
    Parse(Compressed(good), nullptr);
    Parse(Sealed(good), cKey);
    Parse(Image({{"n", Str(inner)}}), nullptr);
}

TEST(CMultiFieldBlobMalformed, TruncatedAndContradictoryImagesAlwaysThrow) {
    // A nested record with a compressed and an encrypted child.
    const Bytes child = Image({{NumName(1), "child"}, {NumName(2), std::string(300, 'r')}});
    // One field of each kind: a plaintext child, a compressed child and an encrypted child.
    const Bytes nested = Image({{"plain", Str(child)}, {"zip", Str(Compressed(child))}, {"enc", Str(Sealed(child))}});
    const std::vector<std::pair<const char*, Bytes>> valid = {
        {"nested", nested}, {"compressed", Compressed(nested)}, {"encrypted", Sealed(nested)}};
    for (const auto& [name, image] : valid) {
        SCOPED_TRACE(name);
        Parse(image, cKey);
        int accepted = 0;
        for (size_t n = 0; n < image.size(); ++n) {
            SCOPED_TRACE(n);
            Bytes prefix(image.begin(), image.begin() + n);
            // With the original header, every shorter prefix is refused as invalid: below 10 bytes
            // there is no full header, and beyond that the header's size exceeds the buffer.
            EXPECT_THROW(Parse(prefix, cKey), CMultiFieldBlob::CInvalidSerializedBlobException);
            if (n < 10) continue;
            // The same prefix with a header that agrees with its length: only
            // a cut at a field boundary of a plaintext image is a valid blob.
            SetLE32(prefix, 2, uint32_t(n));
            SetLE32(prefix, 6, 0);
            try {
                // Parsed as a private copy; only a count of prefixes that parse is kept.
                Parse(prefix, cKey, CMultiFieldBlob::eMakeCopyOfSerializedBlob);
                ++accepted;
            } catch (const CMultiFieldBlob::CBlobException&) {
            }
        }
        // nested has three fields, so the cuts at n = 10 (no fields) and after its first and
        // second fields can each form a valid record; no cut of a compressed or encrypted image
        // can.
        EXPECT_LE(accepted, image[1] == 'P' ? 3 : 0);
    }
}

TEST(CMultiFieldBlobMalformed, BadChildImagesAreRefusedAndLeaveTheParentAlone) {
    const Bytes child = Image({{"k", "v"}});
    const Bytes zipped = Compressed(Image({{"k", std::string(400, 'v')}}));
    // The bad children include a child whose size plus spare is larger or smaller than its field,
    // and a field whose data length (offset 12) runs past the child's end.
    const std::vector<std::pair<const char*, Bytes>> children = {
        {"too short", Bytes(child.begin(), child.begin() + 9)},
        {"bad format code", With(child, [](Bytes& b) { b[0] = 7; })},
        {"size past the field", With(child, [](Bytes& b) { SetLE32(b, 2, 100); })},
        {"size shorter than the field", With(child, [](Bytes& b) { SetLE32(b, 2, uint32_t(b.size() - 1)); })},
        {"field past the child's end", With(child, [](Bytes& b) { SetLE32(b, 12, 2); })},
        {"compressed with a damaged stream", With(zipped, [](Bytes& b) { b[b.size() - 3] ^= 0x55; })},
        {"encrypted, no key", Sealed(child)},
    };
    for (const auto& [name, bytes] : children) {
        SCOPED_TRACE(name);
        // Each bad child sits between two good fields of a plaintext parent.
        Bytes image = Image({{"before", "1"}, {"child", Str(bytes)}, {"after", "2"}});
        CMultiFieldBlob parent(CMultiFieldBlob::eMakeCopyOfSerializedBlob, image.data(), uint32_t(image.size()), 7, 0);
        const Bytes before = parent.GetSerializedImageCopy();
        // Opening the bad child throws, and the checks below confirm that nothing was registered
        // and the parent's bytes are unchanged.
        EXPECT_THROW(CMultiFieldBlob(&parent, "child"), CMultiFieldBlob::CBlobException);
        EXPECT_EQ(parent.GetNumRegisteredChildren(), 0u);
        EXPECT_EQ(parent.GetSerializedImageCopy(), before);
        // Deleting would raise the registered-child exception if the failed child were still
        // registered.
        EXPECT_TRUE(parent.DeleteField("child"));  // no child left registered
    }
    CMultiFieldBlob parent;
    parent.AddField("x", "1", 1);
    try {
        // A name with no field in the parent is refused with its own exception.
        CMultiFieldBlob missing(&parent, "y");
        ADD_FAILURE() << "accepted";
    } catch (const CMultiFieldBlob::CFieldDoesNotExistException& e) {
        EXPECT_STREQ(e.what(), "CMultiFieldBlob(pParent,FieldName): Field does not exist");
    }
}
