// Images cross-checked with an independent reader and writer
// (tests/fixtures/blob/blob_codec.py: Python's zlib and the cryptography
// package): plaintext, compressed and encrypted, both directions.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BlobTestImages.h"
#include "blob/CMultiFieldBlob.h"
#include "support/TestSupport.h"

using common::CMultiFieldBlob;
using namespace blobtest;

namespace {

// The key bytes run from 0 to 15, and cKeyHex spells the same key for the script's command line.
const uint8_t cKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const char* const cKeyHex = "000102030405060708090a0b0c0d0e0f";

// The script is found relative to this source file, so the path does not depend on the working
// directory.
std::string Codec() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../fixtures/blob/blob_codec.py").lexically_normal().string();
}

// The exit status is 0 only if python3 runs and can import the cryptography package; otherwise the
// tests skip.
bool HavePython() { return korvotest::RunCommand("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") == 0; }

std::string Data(CMultiFieldBlob& blob, const CMultiFieldBlob::CFieldName& name) {
    uint32_t n = 0;
    const uint8_t* p = blob.FindField(name, &n);
    return p == nullptr ? "<absent>" : std::string(reinterpret_cast<const char*>(p), n);
}

// The reference record the script knows, built through the class.
Bytes BuildReference(char kind) {
    // The innermost record holds 2000 repeated bytes and is stored zlib-compressed at level 9
    // inside child.
    CMultiFieldBlob deep(0, 0);
    deep.AddField(3u, std::string(2000, 'x').data(), 2000);
    deep.SetAutoZLibCompression(9);
    // An AES-encrypted record that sits in the root under the same key.
    CMultiFieldBlob secret;
    secret.AddOrUpdateFieldString(4u, "hidden");
    secret.SetAutoAES128Encryption(cKey);
    CMultiFieldBlob root(0, 100);
    root.AddOrUpdateFieldString(1u, "Korvo");
    // A name above 255 checks numeric names wider than one byte.
    root.AddOrUpdateFieldU32(256u, 0xDEADBEEF);
    root.AddEmptyChildField("child");
    {
        // Built through a registered child, so it is edited in place inside the root.
        CMultiFieldBlob child(&root, "child");
        child.AddOrUpdateFieldString(2u, "two");
        child.UpdateField("deep", &deep);
    }
    std::string label;
    // Every byte value from 0 to 255, eight times over: 2048 bytes, including zeros and bytes
    // above 0x7F.
    for (int i = 0; i < 256 * 8; ++i) label.push_back(char(i));
    root.AddField("label", label.data(), uint32_t(label.size()));
    root.UpdateField("secret", &secret);
    // 'P' leaves the root plaintext, while 'C' and 'E' select whole-root preprocessing; the
    // callers read the chosen code back from byte 1.
    if (kind == 'C') root.SetAutoZLibCompression(9);
    if (kind == 'E') root.SetAutoAES128Encryption(cKey);
    return root.GetSerializedImageCopy();
}

void CheckReference(const Bytes& image) {
    // Copy-on-write with the key given, so that an 'E' root can be decrypted.
    CMultiFieldBlob root(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()), 7, 10240, cKey);
    std::string text;
    ASSERT_TRUE(root.GetFieldAsString(1u, &text));
    EXPECT_EQ(text, "Korvo");
    uint32_t v = 0;
    ASSERT_TRUE(root.GetFieldAsU32(256u, &v));
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_EQ(Data(root, "label").size(), 2048u);
    CMultiFieldBlob child(&root, "child");
    // String fields carry a trailing zero byte, so "two" is stored as 4 bytes.
    EXPECT_EQ(Data(child, 2u), std::string("two\0", 4));
    CMultiFieldBlob deep(&child, "deep");  // compressed: decoded in place
    EXPECT_EQ(Data(deep, 3u), std::string(2000, 'x'));
    // The secret child needs the key even when the root is plaintext.
    CMultiFieldBlob secret(&root, "secret", cKey);
    EXPECT_EQ(Data(secret, 4u), std::string("hidden\0", 7));
}

}  // namespace

TEST(CMultiFieldBlobInterop, IndependentReaderAcceptsOurImages) {
    if (!HavePython()) GTEST_SKIP() << "python3 with the cryptography package is not installed";
    korvotest::CTempDir dir;
    for (char kind : {'P', 'C', 'E'}) {
        SCOPED_TRACE(kind);
        Bytes image = BuildReference(kind);
        EXPECT_EQ(image[1], kind);
        const std::string path = dir / (std::string("ours-") + kind + ".blob");
        korvotest::WriteFile(path, Str(image));
        std::string out;
        // stderr is merged into out, so the script's complaint shows in the failure message.
        int rc = korvotest::RunCommand("/usr/bin/python3 " + Codec() + " check " + cKeyHex + " " + path + " 2>&1", &out);
        EXPECT_EQ(rc, 0) << out;
        CheckReference(image);  // and we read our own
    }
}

TEST(CMultiFieldBlobInterop, WeReadTheIndependentWritersImages) {
    if (!HavePython()) GTEST_SKIP() << "python3 with the cryptography package is not installed";
    korvotest::CTempDir dir;
    for (char kind : {'P', 'C', 'E'}) {
        SCOPED_TRACE(kind);
        const std::string path = dir / (std::string("theirs-") + kind + ".blob");
        std::string out;
        // The script writes its own copy of the reference record in the given kind.
        ASSERT_EQ(korvotest::RunCommand("/usr/bin/python3 " + Codec() + " write " + kind + " " + path + " " + cKeyHex + " 2>&1", &out), 0)
            << out;
        std::string bytes = korvotest::ReadFile(path);
        Bytes image(bytes.begin(), bytes.end());
        ASSERT_EQ(image[1], kind);
        CheckReference(image);
        // Edited and written back, the independent reader still accepts it.
        CMultiFieldBlob root(CMultiFieldBlob::eMakeCopyOfSerializedBlob, image.data(), uint32_t(image.size()), 7, 64, cKey);
        root.AddField("added", "1", 1);
        root.DeleteField("added");
        korvotest::WriteFile(path, Str(root.GetSerializedImageCopy()));
        EXPECT_EQ(korvotest::RunCommand("/usr/bin/python3 " + Codec() + " check " + cKeyHex + " " + path + " 2>&1", &out), 0)
            << out;
    }
}
