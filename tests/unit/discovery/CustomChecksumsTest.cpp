/*
 * Tests the self-updater's per-file checksum records: ComputeCustomChecksum sums a file's bytes,
 * StoreCustomChecksums writes one binary value per listed name into the fixture's blob registry,
 * and VerifyCustomChecksums rechecks every recorded name against the files in the temporary
 * current directory. Verification keeps its result for the rest of the process, so the fixture
 * clears that cache around each test and Verify clears it before each check.
 */
#include "updater/self/Bootstrapper.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>

#include "DiscoveryFixture.h"
#include "core/ByteIO.h"

using discoverytest::CDiscoveryTest;

namespace {

// Registry key holding the records stored for "KorvoAPIUpdater"; the tests read it and plant
// values in it directly.
constexpr const char* cszKey = "BootStrapperChecksums\\KorvoAPIUpdater";

class CustomChecksumsTest : public CDiscoveryTest {
protected:
    void SetUp() override {
        CDiscoveryTest::SetUp();
        updater::ResetCustomChecksumCache();
    }
    void TearDown() override {
        updater::ResetCustomChecksumCache();
        CDiscoveryTest::TearDown();
    }
    // Verifies afresh (without the process-wide result of earlier calls).
    bool Verify(bool& bMissing) {
        updater::ResetCustomChecksumCache();
        return updater::VerifyCustomChecksums("KorvoAPIUpdater", bMissing);
    }
};

TEST_F(CustomChecksumsTest, ChecksumIsAdlerStartedAtZero) {
    korvotest::WriteFile("empty.dll", "");
    korvotest::WriteFile("abc.dll", "abc");
    EXPECT_EQ(updater::ComputeCustomChecksum("empty.dll"), 0u);
    // Traced through the direct loop below for "abc": a goes 97, 195, 294 and b goes 97, 292, 586,
    // so the sum is 586 << 16 | 294 = 0x024A0126; an empty file leaves both at zero.
    EXPECT_EQ(updater::ComputeCustomChecksum("abc.dll"), 0x024A0126u);
    // Several blocks give the same sum as one pass.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    korvotest::WriteFile("big.dll", big);
    uint32_t expected = 0;
    {
        uint32_t a = 0, b = 0;  // Adler-32 from 0, computed directly
        for (unsigned char c : big) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        expected = (b << 16) | a;
    }
    EXPECT_EQ(updater::ComputeCustomChecksum("big.dll"), expected);
}

TEST_F(CustomChecksumsTest, StoredValuesHoldSizeThenChecksum) {
    korvotest::WriteFile("abc.dll", "abc");
    updater::StoreCustomChecksums("KorvoAPIUpdater", {"abc.dll"});
    // Each record is 8 bytes: the file size 3 as a little-endian 32-bit value, then the checksum
    // 0x024A0126, also little-endian.
    EXPECT_EQ(m_pRegistry->ReadBinaryValue(cszKey, "abc.dll"),
              (std::vector<uint8_t>{3, 0, 0, 0, 0x26, 0x01, 0x4A, 0x02}));
    EXPECT_THROW(updater::StoreCustomChecksums("KorvoAPIUpdater", {"absent.dll"}), common::CRuntimeError);
}

TEST_F(CustomChecksumsTest, VerificationFollowsTheFiles) {
    korvotest::WriteFile("a.dll", "first library");
    korvotest::WriteFile("b.exe", "a program");
    updater::StoreCustomChecksums("KorvoAPIUpdater", {"a.dll", "b.exe"});
    bool bMissing = true;
    EXPECT_TRUE(Verify(bMissing));
    EXPECT_FALSE(bMissing);

    struct {
        const char* name;
        std::function<void()> damage;
        bool bMissing;
    } cases[] = {
        {"one byte changed", [] { korvotest::WriteFile("a.dll", "First library"); }, false},
        {"emptied", [] { korvotest::WriteFile("a.dll", ""); }, true},
        {"deleted", [] { std::remove("b.exe"); }, true},
        {"grown", [] { korvotest::WriteFile("a.dll", "first library!"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are restored before each case, so each damage is measured alone against the
        // same stored records.
        korvotest::WriteFile("a.dll", "first library");
        korvotest::WriteFile("b.exe", "a program");
        c.damage();
        EXPECT_FALSE(Verify(bMissing));
        // bMissing separates the kinds of damage: an emptied or deleted file counts as missing,
        // while a changed byte or an extra byte fails verification without it.
        EXPECT_EQ(bMissing, c.bMissing);
    }
}

TEST_F(CustomChecksumsTest, DamagedRecordIsDroppedAndTheResultKept) {
    korvotest::WriteFile("a.dll", "first library");
    updater::StoreCustomChecksums("KorvoAPIUpdater", {"a.dll"});
    uint8_t seven[7] = {};
    // Seven bytes is shorter than the 8-byte size-and-checksum record, so the record cannot be
    // read and is deleted.
    m_pRegistry->SetBinaryValue(cszKey, "a.dll", seven, 7);
    bool bMissing = true;
    EXPECT_FALSE(Verify(bMissing));
    EXPECT_FALSE(bMissing);
    EXPECT_FALSE(m_pRegistry->ValueExists(cszKey, "a.dll"));
    // The cached result stands for the rest of the process.
    EXPECT_FALSE(updater::VerifyCustomChecksums("KorvoAPIUpdater", bMissing));
}

TEST_F(CustomChecksumsTest, NothingRecordedVerifies) {
    bool bMissing = true;
    EXPECT_TRUE(Verify(bMissing));
    EXPECT_FALSE(bMissing);
}

}  // namespace

// Names are recorded as the package lists them and the files opened by their
// normal form, so a name with "\" verifies after installation; a link at a
// recorded name is never read through.
TEST_F(CustomChecksumsTest, NamesWithEitherSeparatorVerifyAndLinksDoNot) {
    std::filesystem::create_directories("bin");
    korvotest::WriteFile("bin/tool.exe", "tool");
    korvotest::WriteFile("bin/lib.dll", "lib");
    updater::StoreCustomChecksums("KorvoAPIUpdater", {"bin\\tool.exe", "bin/lib.dll"});
    EXPECT_TRUE(m_pRegistry->ValueExists(cszKey, "bin\\tool.exe"));
    bool bMissing = true;
    EXPECT_TRUE(Verify(bMissing));
    EXPECT_FALSE(bMissing);

    if (!korvotest::SymbolicLinksWork()) return;
    korvotest::WriteFile("elsewhere.exe", "tool");  // the same content, reached by a link
    std::remove("bin/tool.exe");
    // The link reaches a file of identical content, so this failure comes only from refusing to
    // read through the link, and it is reported as missing.
    std::filesystem::create_symlink("../elsewhere.exe", "bin/tool.exe");
    EXPECT_FALSE(Verify(bMissing));
    EXPECT_TRUE(bMissing);
}

TEST_F(CustomChecksumsTest, ARecordedNameThatIsNoAcceptableNameIsDropped) {
    korvotest::WriteFile("a.dll", "first library");
    updater::StoreCustomChecksums("KorvoAPIUpdater", {"a.dll"});
    const uint8_t value[8] = {};
    // An absolute path, a name leaving the directory and a name with a line break, each planted
    // beside the valid a.dll record with a value of record length.
    for (const std::string& name : {std::string("/etc/passwd"), std::string("../a.dll"), std::string("x\ny")}) {
        SCOPED_TRACE(name);
        m_pRegistry->SetBinaryValue(cszKey, name, value, 8);
        bool bMissing = true;
        EXPECT_FALSE(Verify(bMissing));
        EXPECT_FALSE(bMissing);
        // Each bad name fails verification without counting as missing and is removed.
        EXPECT_FALSE(m_pRegistry->ValueExists(cszKey, name));
    }
    bool bMissing = true;
    // Once every bad name is gone, the remaining a.dll record verifies again.
    EXPECT_TRUE(Verify(bMissing));
}
