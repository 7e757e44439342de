// korvo inspect manifest|checksums, run as a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FormatTestSupport.h"
#include "formats/CChecksumTableWriter.h"
#include "formats/CManifestWriter.h"
#include "support/TestSupport.h"

namespace {

// The korvo program is expected in the test binary directory.
std::string Korvo() { return korvotest::BinDir() + "/korvo"; }

class InspectFormatsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped rather than failed when korvo has not been built.
        if (!std::filesystem::exists(Korvo())) GTEST_SKIP() << "korvo is not built in " << korvotest::BinDir();
    }
    int Run(const std::string& arguments, std::string* output) {
        // Stderr is merged into stdout so that error messages land in output. The return value is
        // the command's exit status.
        return korvotest::RunCommand(Korvo() + " " + arguments + " 2>&1", output);
    }
    std::string Put(const std::string& name, const std::vector<uint8_t>& bytes) {
        korvotest::WriteFile(m_Dir / name, std::string(bytes.begin(), bytes.end()));
        // Returns the path quoted for the shell command line.
        return "'" + (m_Dir / name) + "'";
    }
    // Each test gets its own temporary directory.
    korvotest::CTempDir m_Dir;
};

}  // namespace

TEST_F(InspectFormatsCommand, ManifestShowsHeaderAndTreeWithNamesMadePrintable) {
    Varn::CManifestWriter writer;
    writer.AddDirectory("Foo", 1);
    writer.AddFile("Foo\\Baz.txt", 12, 2, Varn::cuManifestNodeReadOnly);
    writer.AddFile("Big\x80.iso", (uint64_t(1) << 31) + 5, 3);
    writer.SetFingerprint(0x1234);
    const std::string file = Put("depot.manifest", writer.Build());
    std::string output;
    ASSERT_EQ(Run("inspect manifest " + file, &output), 0) << output;
    // Each level of the tree adds two spaces of indent. The 0x80 byte is shown as \x80, and the
    // size above 2^31 prints in full as 2147483653.
    const std::string expectedTail =
        "          size    file id flags       name (directories end in \\)\n"
        "             0          0 0x00000000  (root)\n"
        "             0          1 0x00000000    Foo\\\n"
        "            12          2 0x00004200      Baz.txt\n"
        "    2147483653          3 0x00004000    Big\\x80.iso\n";
    ASSERT_GE(output.size(), expectedTail.size());
    EXPECT_EQ(output.substr(output.size() - expectedTail.size()), expectedTail) << output;
    // The five nodes are the root, Foo, Baz.txt, Big, and the size continuation node that Big's
    // size needs.
    EXPECT_NE(output.find("format version 4, 5 nodes,"), std::string::npos) << output;
    EXPECT_NE(output.find("fingerprint 0x00001234"), std::string::npos) << output;

    std::vector<uint8_t> damaged = writer.Build();
    // Flipping a byte fails the manifest checksum, and the command exits with 1.
    damaged[100] ^= 1;
    EXPECT_EQ(Run("inspect manifest " + Put("bad.manifest", damaged), &output), 1);
    EXPECT_NE(output.find("is not a valid manifest: Manifest checksum failed"), std::string::npos) << output;
}

TEST_F(InspectFormatsCommand, ChecksumsShowCountsChecksumsAndSignatureState) {
    Varn::CChecksumTableWriter writer;
    writer.AddBytes(1, "hello", 5);
    writer.SetChecksums(2, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const std::string signedFile = Put("signed", writer.BuildSigned(formattest::AppKey().m_PrivateDer));
    std::string output;
    ASSERT_EQ(Run("inspect checksums " + signedFile + " --key " + formattest::AppKey().m_PublicHex, &output), 0) << output;
    // 208 bytes = a 16-byte header + three 8-byte entries + ten 4-byte checksums + a 128-byte
    // signature. Checksums print eight to a line.
    EXPECT_NE(output.find("3 file ids, 10 checksums, 208 bytes\n"
                          "file id 0: 0 checksums\n"
                          "file id 1: 1 checksum\n   0x3037a492\n"
                          "file id 2: 9 checksums\n"
                          "   0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 0x00000006 0x00000007 0x00000008\n"
                          "   0x00000009\n"
                          "signature: verified\n"),
              std::string::npos)
        << output;

    // Without --key, the signature is reported as present and the exit status stays 0.
    EXPECT_EQ(Run("inspect checksums " + signedFile, &output), 0);
    EXPECT_NE(output.find("signature: present, no key given\n"), std::string::npos) << output;
    // A key that did not sign the block makes the exit status 1.
    EXPECT_EQ(Run("inspect checksums " + signedFile + " --key " + formattest::OtherAppKey().m_PublicHex, &output), 1);
    EXPECT_NE(output.find("signature: not verified (it does not match the key)\n"), std::string::npos) << output;
    EXPECT_EQ(Run("inspect checksums " + Put("unsigned", writer.BuildUnsigned()), &output), 0);
    EXPECT_NE(output.find("signature: none"), std::string::npos) << output;
    // Three bytes are too few for any block, so the command exits with 1.
    EXPECT_EQ(Run("inspect checksums " + Put("junk", {1, 2, 3}), &output), 1);
    EXPECT_NE(output.find("is not a checksum block: Serialized FileIdChecksumTable is corrupt"), std::string::npos)
        << output;
}
