/*
 * Tests the checksum block: a table giving each file id a list of 32-bit block checksums, followed
 * by a fixed-size signature. A hand-written golden block fixes the layout, CChecksumTableWriter
 * must produce it byte for byte, and CFileIdChecksumTable must read it back. Load hands a copy of
 * a block to CCacheFileFixedChecksum, which checks the signature against a hex public key and then
 * exposes the table. The tests cover signed, keyless and unsigned blocks, damaged blocks (checked
 * by message), matching against bytes and files, and building the table from the files a manifest
 * names.
 */
#include "formats/CCacheFileFixedChecksum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "FormatTestSupport.h"
#include "formats/CChecksumTableWriter.h"
#include "formats/CFileIdChecksumTable.h"
#include "formats/CManifestBin.h"
#include "formats/CManifestWriter.h"
#include "formats/ContentChecksums.h"
#include "core/DebugAssert.h"

using formattest::AppKey;
using formattest::Bytes;
using formattest::FromHex;
using formattest::MessageOf;
using formattest::OtherAppKey;
using namespace Varn;

namespace {

// File ids: 0 none (a directory), 1 "hello", 2 none (an empty file), 3 two
// checksums given outright; the signature left zero.
const char* const cszGoldenHex =
    "21378914" "01000000" "04000000" "03000000"  // magic, version 1, F = 4, C = 3
    "00000000" "00000000" "01000000" "00000000"  // id 0: none; id 1: 1 at 0
    "00000000" "01000000" "02000000" "01000000"  // id 2: none; id 3: 2 at 1
    "92a43730" "01000000" "02000000";             // checksums
const Bytes cHello = {'h', 'e', 'l', 'l', 'o'};

// This writer must reproduce cszGoldenHex. Id 1 gets checksums computed from "hello", id 2 is
// added as an empty file and gets none, and id 3 has its list set outright. Id 0 is never added
// but is still counted, since the header says F = 4.
CChecksumTableWriter GoldenWriter() {
    CChecksumTableWriter writer;
    writer.AddBytes(1, cHello.data(), cHello.size());
    writer.AddBytes(2, nullptr, 0);
    writer.SetChecksums(3, {1, 2});
    return writer;
}

Bytes Golden() {
    Bytes block = FromHex(cszGoldenHex);
    // Appends an all-zero signature of the fixed size. The tests load such a block as one that has
    // no signature.
    block.resize(block.size() + common::cuSizeofDigitalSignature, 0);
    return block;
}

// Owns a copy of the bytes as CCacheFileFixedChecksum wants them.
std::unique_ptr<CCacheFileFixedChecksum> Load(const Bytes& block, const std::string& key) {
    // The check below shows the constructor takes over the CMallocedBlock and leaves it empty, so
    // each load uses its own copy and the caller's bytes are not touched.
    common::CMallocedBlock owned(block.data(), block.size());
    // The 7 is passed through as the version; SignatureStates checks that GetVersion returns it.
    auto p = std::make_unique<CCacheFileFixedChecksum>(owned, key, 7);
    EXPECT_TRUE(owned.Empty());
    return p;
}

Bytes Content(size_t uSize) {
    Bytes bytes(uSize);
    // Because i * 7 repeats every 256 bytes, the i >> 13 term shifts the pattern every 8192 bytes.
    // For example, byte 8192 is (57344 + 1) mod 256 = 1 rather than 0, so the 32768-byte blocks
    // differ from one another.
    for (size_t i = 0; i < uSize; ++i) bytes[i] = uint8_t(i * 7 + (i >> 13));
    return bytes;
}

}  // namespace

TEST(ChecksumTableTest, GoldenBlockReadsAndTheWriterProducesItByteForByte) {
    const Bytes golden = Golden();
    EXPECT_EQ(GoldenWriter().BuildUnsigned(), golden);
    CFileIdChecksumTable table(golden.data(), golden.size());
    EXPECT_EQ(table.GetFileCount(), 4u);
    EXPECT_EQ(table.GetChecksumCount(), 3u);
    // 60 = a 16-byte header + four 8-byte entries + three 4-byte checksums, the same offsets the
    // damage cases edit. The signature starts right after them.
    EXPECT_EQ(table.GetSignedPartSize(), 60u);
    EXPECT_EQ(table.GetSignature(), golden.data() + 60);
    // Starting with 9 shows that GetChecksums appends rather than replaces.
    std::vector<uint32_t> checksums{9};
    table.GetChecksums(3, checksums);  // appends
    table.GetChecksums(1, checksums);
    EXPECT_EQ(checksums, (std::vector<uint32_t>{9, 1, 2, 0x3037a492}));
    // Ids run from 0 to F - 1, so 4 is out of range. Ids 0 and 2 have empty entries, and asking
    // for either one throws, even though id 2 was added as an empty file.
    EXPECT_EQ(MessageOf([&] { table.GetChecksums(4, checksums); }), "FileId out of range");
    EXPECT_EQ(MessageOf([&] { table.GetChecksums(0, checksums); }), "FileId does not exist in checksum table");
    EXPECT_EQ(MessageOf([&] { table.GetChecksums(2, checksums); }), "FileId does not exist in checksum table");
}

TEST(ChecksumTableTest, BlockChecksumIsAdlerFromZeroXorCrcAcrossPieces) {
    EXPECT_EQ(BlockChecksum("hello", 5), 0x3037a492u);
    // Pieces are (pointer, length) pairs, and the result equals the checksum of their
    // concatenation. A null pointer drops its piece even when its length is 7.
    EXPECT_EQ(BlockChecksum("he", 2, nullptr, 7, "llo", 3), 0x3037a492u);  // a null piece is skipped
    EXPECT_EQ(BlockChecksum("h", 1, "el", 2, "lo", 2), 0x3037a492u);
    EXPECT_EQ(BlockChecksum(nullptr, 0), 0u);
    // A 32769-byte file has two blocks: 32768 bytes and 1 byte.
    const Bytes content = Content(32769);
    // ChecksumsOf cuts the content into 32768-byte blocks, and the last block is short.
    EXPECT_EQ(CChecksumTableWriter::ChecksumsOf(content.data(), content.size()),
              (std::vector<uint32_t>{BlockChecksum(content.data(), 32768), BlockChecksum(content.data() + 32768, 1)}));
}

TEST(ChecksumTableTest, SignatureStates) {
    const Bytes signedBlock = GoldenWriter().BuildSigned(AppKey().m_PrivateDer);
    auto verified = Load(signedBlock, AppKey().m_PublicHex);
    EXPECT_TRUE(verified->IsSignaturePresent());
    EXPECT_TRUE(verified->IsSignatureVerified());
    EXPECT_EQ(verified->GetVersion(), 7u);
    EXPECT_EQ(verified->GetTable().GetFileCount(), 4u);

    // An empty key skips verification: the block loads, and its signature counts as present but
    // not verified.
    auto noKey = Load(signedBlock, "");  // accepted unverified
    EXPECT_TRUE(noKey->IsSignaturePresent());
    EXPECT_FALSE(noKey->IsSignatureVerified());

    // A zero signature counts as absent, so the block loads even under a key that did not sign it.
    auto unsignedBlock = Load(Golden(), OtherAppKey().m_PublicHex);  // all zero: accepted with any key
    EXPECT_FALSE(unsignedBlock->IsSignaturePresent());
    EXPECT_FALSE(unsignedBlock->IsSignatureVerified());
}

TEST(ChecksumTableTest, DamagedBlocksFailWithThePartsMessages) {
    const Bytes signedBlock = GoldenWriter().BuildSigned(AppKey().m_PrivateDer);
    const std::string cSignature = "Signature check failed for Checksum block";
    const std::string cCorrupt = "Serialized FileIdChecksumTable is corrupt";
    const struct {
        const char* what;
        std::function<void(Bytes&)> edit;
        std::string key;
        std::string message;
    } cases[] = {
        {"a checksum flipped", [](Bytes& b) { b[59] ^= 1; }, AppKey().m_PublicHex, cSignature},
        {"an entry flipped", [](Bytes& b) { b[20] ^= 1; }, AppKey().m_PublicHex, cSignature},
        {"a signature byte flipped", [](Bytes& b) { b.back() ^= 1; }, AppKey().m_PublicHex, cSignature},
        {"wrong key", [](Bytes&) {}, OtherAppKey().m_PublicHex, cSignature},
        {"key not hex", [](Bytes&) {}, "30xz", cSignature + ": the public key is not hexadecimal text"},
        {"key not a key", [](Bytes&) {}, "3000", cSignature + ": the public key is not a DER-encoded RSA public key"},
        {"version 2", [](Bytes& b) { b[4] = 2; }, "", cCorrupt},
        {"wrong magic", [](Bytes& b) { b[0] = 0x22; }, "", cCorrupt},
        {"truncated header", [](Bytes& b) { b.resize(15); }, "", cCorrupt},
        {"truncated signature", [](Bytes& b) { b.pop_back(); }, "", cCorrupt},
        {"file count beyond the block", [](Bytes& b) { b[8] = 5; }, "", cCorrupt},
        {"file count huge", [](Bytes& b) { std::fill_n(b.begin() + 8, 4, 0xFF); }, "", cCorrupt},
        {"checksum count huge", [](Bytes& b) { std::fill_n(b.begin() + 12, 4, 0xFF); }, "", cCorrupt},
        {"checksums beyond the list", [](Bytes& b) { b[16 + 3 * 8] = 3; }, "", cCorrupt},
        {"first index beyond the list", [](Bytes& b) { std::fill_n(b.begin() + 16 + 3 * 8 + 4, 4, 0xFF); }, "", cCorrupt},
    };
    // Edits to signed bytes (59 and 20) and to the last signature byte fail verification under the
    // right key. The corrupt cases pass an empty key, so no verification runs and only the
    // structure checks can reject them. For example, b[16 + 3 * 8] raises id 3's count to 3, so
    // its list would run past the 3 checksums.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block = signedBlock;
        c.edit(block);
        EXPECT_EQ(MessageOf([&] { Load(block, c.key); }), c.message);
    }
    const uint8_t u8 = 0;
    // A non-null pointer with zero size is refused by CMallocedBlock with its own message. A null
    // pointer with zero size throws the corrupt-table exception instead.
    EXPECT_EQ(MessageOf([&] { CFileIdChecksumTable table(&u8, 0); }), "CMallocedBlock(): constructed with zero size block");
    EXPECT_THROW(CFileIdChecksumTable(nullptr, 0), CCorruptSerializedVersionException);
    Bytes flipped = signedBlock;
    // Byte 56 lies in the last checksum, inside the signed part. This case checks the exception's
    // class rather than its message.
    flipped[56] ^= 1;
    EXPECT_THROW(Load(flipped, AppKey().m_PublicHex), CSignatureCheckFailedException);
}

TEST(ChecksumTableTest, ABlockLongerThanItsTablesIsReportedNotRefused) {
    Bytes block = Golden();
    block.push_back(0);
    std::string reported;
    // The listener records the text of the failed assertion. Load must still succeed, so one extra
    // trailing byte is reported through the assertion hook and not thrown.
    int id = common::AddAssertionListener([&](const char*, const char*, const char* expression, const char*, uint32_t) {
        reported = expression;
    });
    EXPECT_NO_THROW(Load(block, ""));
    // Removed before the check so that later assertions do not write into this test's local
    // string.
    common::RemoveAssertionListener(id);
    EXPECT_EQ(reported,
              "m_pu8Signature == (m_SerializedBlock.get() + m_SerializedBlock.GetSize() - common::cuSizeofDigitalSignature)");
}

TEST(ChecksumTableTest, ContentMatchesOnlyWithTheRightSizeAndBlocks) {
    const Bytes content = Content(70000);
    CChecksumTableWriter writer;
    // 70000 bytes make three blocks: two of 32768 bytes and one of 4464.
    writer.AddBytes(0, content.data(), content.size());
    writer.AddBytes(1, nullptr, 0);
    // Id 2 claims 70000 bytes but has only one checksum, so it can never match them.
    writer.SetChecksums(2, {BlockChecksum(content.data(), 32768)});  // one short
    // Raises the count past the highest id added, which gives id 3 an empty entry.
    writer.SetFileCount(4);
    const Bytes block = writer.BuildUnsigned();
    CFileIdChecksumTable table(block.data(), block.size());
    EXPECT_EQ(table.GetFileCount(), 4u);

    // MatchesBytes takes the id, the expected size, then the bytes. A size off by one fails before
    // any checksum is compared.
    EXPECT_TRUE(table.MatchesBytes(0, content.size(), content.data(), content.size()));
    EXPECT_FALSE(table.MatchesBytes(0, content.size() + 1, content.data(), content.size()));
    EXPECT_FALSE(table.MatchesBytes(0, content.size() - 1, content.data(), content.size() - 1));
    Bytes damaged = content;
    damaged[69999] ^= 1;  // in the last, partial block
    EXPECT_FALSE(table.MatchesBytes(0, damaged.size(), damaged.data(), damaged.size()));
    EXPECT_FALSE(table.MatchesBytes(2, content.size(), content.data(), content.size()));
    // An empty file has no checksums and matches; a non-empty one without
    // checksums is a real miss.
    EXPECT_TRUE(table.MatchesBytes(1, 0, nullptr, 0));
    // An id without checksums matches only size 0; asking about even one byte throws instead of
    // returning false.
    EXPECT_TRUE(table.MatchesBytes(3, 0, nullptr, 0));
    EXPECT_EQ(MessageOf([&] { table.MatchesBytes(3, 1, content.data(), 1); }), "FileId does not exist in checksum table");
    EXPECT_EQ(MessageOf([&] { table.MatchesBytes(4, 0, nullptr, 0); }), "FileId out of range");

    korvotest::CTempDir dir;
    korvotest::WriteFile(dir / "content", std::string(content.begin(), content.end()));
    korvotest::WriteFile(dir / "empty", "");
    // MatchesFile reads the file itself. A missing file is a mismatch rather than an error, and
    // the 70000-byte file does not match the empty id 1.
    EXPECT_TRUE(table.MatchesFile(0, content.size(), dir / "content"));
    EXPECT_TRUE(table.MatchesFile(1, 0, dir / "empty"));
    EXPECT_FALSE(table.MatchesFile(0, content.size(), dir / "missing"));
    EXPECT_FALSE(table.MatchesFile(1, 0, dir / "content"));
}

TEST(ChecksumTableTest, WriterReadsTheFilesAManifestNames) {
    const Bytes content = Content(40000);
    korvotest::CTempDir dir;
    std::filesystem::create_directories(dir / "Data/Sub");
    korvotest::WriteFile(dir / "Data/Sub/a.bin", std::string(content.begin(), content.end()));
    korvotest::WriteFile(dir / "Data/empty.txt", "");
    CManifestWriter manifestWriter;
    manifestWriter.AddDirectory("Data", 1);
    manifestWriter.AddDirectory("Data\\Sub", 2);
    manifestWriter.AddFile("Data\\Sub\\a.bin", content.size(), 3);
    manifestWriter.AddFile("Data\\empty.txt", 0, 4);
    const Bytes image = manifestWriter.Build();
    CManifestBin manifest(image.data(), image.size());

    CChecksumTableWriter writer;
    // Reads each file the manifest lists from under dir, turning the manifest's backslash paths
    // into local ones; directories get no checksums.
    writer.AddManifestFiles(manifest, dir.Path());
    const Bytes block = writer.BuildSigned(AppKey().m_PrivateDer);
    auto checked = Load(block, AppKey().m_PublicHex);
    const CFileIdChecksumTable& table = checked->GetTable();
    // There are five ids, 0 to 4, because the highest file id is 4. The 40000 bytes make two
    // blocks (32768 and 7232), and the empty file adds none.
    EXPECT_EQ(table.GetFileCount(), 5u);
    EXPECT_EQ(table.GetChecksumCount(), 2u);
    EXPECT_EQ(table.GetChecksumCountOf(2), 0u);
    EXPECT_TRUE(table.MatchesFile(3, content.size(), dir / "Data/Sub/a.bin"));
    EXPECT_TRUE(table.MatchesFile(4, 0, dir / "Data/empty.txt"));

    // A bad key is reported when signing, not when files are added.
    EXPECT_EQ(MessageOf([&] { writer.BuildSigned({1, 2, 3}); }), "the application key is not a DER-encoded RSA private key");
    EXPECT_EQ(MessageOf([&] { writer.AddFile(9, dir / "missing"); }), "cannot read " + (dir / "missing"));
    // Only a 1024-bit key's signature fills the block's 128 bytes.
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey small;
    // A 512-bit key encodes as valid DER but is refused for its size.
    small.GenerateRandomWithKeySize(rng, 512);
    std::string der;
    CryptoPP::StringSink sink(der);
    small.DEREncode(sink);
    EXPECT_EQ(MessageOf([&] { writer.BuildSigned(Bytes(der.begin(), der.end())); }),
              "the application key must be a 1024-bit RSA key");
}
