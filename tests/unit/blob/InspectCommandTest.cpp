// korvo inspect registry|blob, run as a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RegistryTestSupport.h"
#include "blob/CBlobRegistry.h"
#include "support/SmallFileSystem.h"
#include "support/TestSupport.h"

namespace {

// Path of the tool under test, found next to the test binaries in BinDir.
std::string Korvo() { return korvotest::BinDir() + "/korvo"; }

class InspectCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping rather than failing lets these tests run in a build that did not produce the
        // tool.
        if (!std::filesystem::exists(Korvo())) GTEST_SKIP() << "korvo is not built in " << korvotest::BinDir();
    }
    int Run(const std::string& arguments, std::string* output) {
        // The command goes through a shell, so callers wrap paths in single quotes. Merging stderr
        // into stdout lets error messages be compared as output, and the exit status is what Run
        // returns.
        return korvotest::RunCommand(Korvo() + " " + arguments + " 2>&1", output);
    }
    korvotest::CTempDir m_Dir;
};

TEST_F(InspectCommand, PrintsARegistryAsATreeAndAnyBlobWithNumericNamesInDecimal) {
    std::string file = m_Dir / "Reg.blob";
    {
        // The registry lives only inside this block, so it is closed before the tool opens the
        // same file.
        common::CBlobRegistry registry(file, false, 1000);
        registry.SetNumberValue("", "CellId", 7);
        registry.SetStringValue("", "Name", "a\x01z");
        common::KeyPtr key = registry.CreateKey("_Users\\bob");
        key->SetBinaryValue("Ticket", "\x01\xff", 2);
    }
    std::string output;
    ASSERT_EQ(Run("inspect registry '" + file + "'", &output), 0) << output;
    // Values come before subkeys, and Name comes before CellId although CellId was written first.
    // Control bytes in strings are escaped, numbers print as eight hex digits and binary data as
    // hex.
    EXPECT_EQ(output,
              "[TopKey]\n"
              "  Name = String: a\\x01z\n"
              "  CellId = Number: 0x00000007\n"
              "  [_Users]\n"
              "    [bob]\n"
              "      Ticket = Binary: 0x01ff\n");

    using registrytest::CImage;
    std::string nested = CImage().Field("x", "hi").Bytes();
    // The sizes add up to the 66 bytes expected below: a 10-byte header, then field 1 at 6+4+19
    // (the nested image is 10+6+1+2), field 256 at 6+4+4 and "num" at 6+3+4.
    korvotest::WriteFile(m_Dir / "Any.blob", CImage()
                                                 .Field(1, nested)
                                                 .Field(256, std::string("abc\0", 4))
                                                 .Field("num", CImage::Numeric(7))
                                                 .Bytes());
    // Four data bytes read as a number, data ending in one zero byte as a string, and data that
    // parses as a blob is shown nested; numeric names print in decimal and text names in quotes.
    ASSERT_EQ(Run("inspect blob '" + (m_Dir / "Any.blob") + "'", &output), 0) << output;
    // Fields in name order: shorter names first, then bytes (256 is 00 01 00 00).
    EXPECT_EQ(output,
              "blob: format 'P', 66 bytes, 3 fields\n"
              "  \"num\" = Number: 0x00000007\n"
              "  256 = String: abc\n"
              "  1: (blob, 1 fields)\n"
              "    \"x\" = Binary: 0x6869\n");
}

TEST_F(InspectCommand, AFileThatIsNotABlobIsAnError) {
    korvotest::WriteFile(m_Dir / "junk", "not a blob");
    std::string output;
    // Both subcommands exit with 1 and print the reason after a "korvo: " prefix, but only the
    // blob form names the file.
    EXPECT_EQ(Run("inspect blob '" + (m_Dir / "junk") + "'", &output), 1);
    EXPECT_EQ(output, "korvo: " + (m_Dir / "junk") + " is not a blob: CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode\n");
    EXPECT_EQ(Run("inspect registry '" + (m_Dir / "junk") + "'", &output), 1);
    EXPECT_EQ(output, "korvo: Cannot open blob archive file: CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode\n");
    // A missing registry file is reported and, as the last check shows, is not created by
    // inspecting it.
    EXPECT_EQ(Run("inspect registry '" + (m_Dir / "missing") + "'", &output), 1);
    EXPECT_EQ(output, "korvo: File does not exist: " + (m_Dir / "missing") + "\n");
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "missing"));
}

TEST_F(InspectCommand, RegistryOnAReadOnlyFileSystemIsShownAndLeftAsItIs) {
    // The test gets a 4 MiB file system of its own, or skips where none can be set up, so that it
    // can be made read-only below.
    korvotest::CSmallFileSystem fs(4u << 20);
    if (!fs.Available()) GTEST_SKIP() << fs.Reason();
    const std::string file = fs / "ClientRegistry.blob";
    {
        common::CBlobRegistry registry(file, false, 1000);
        registry.SetNumberValue("", "CellId", 3);
    }
    const std::string before = korvotest::ReadFile(file);
    ASSERT_TRUE(fs.MakeReadOnly());
    std::string output;
    ASSERT_EQ(Run("inspect registry '" + file + "'", &output), 0) << output;
    EXPECT_EQ(output, "[TopKey]\n  CellId = Number: 0x00000003\n");
    // The file is compared byte for byte, which shows that inspection left it unchanged.
    EXPECT_EQ(korvotest::ReadFile(file), before);
}

TEST_F(InspectCommand, ConfigBytesOutsidePrintableAsciiAreEscaped) {
    // An ESC byte sits in a value and a 0x01 byte in a key; the space before B starts a second
    // pair.
    korvotest::WriteFile(m_Dir / "odd.cfg", "A=1\x1b[31m B\x01=2\n");
    std::string output;
    ASSERT_EQ(Run("inspect config '" + (m_Dir / "odd.cfg") + "'", &output), 0) << output;
    // Each byte outside printable ASCII becomes \xNN while the printable [31m stays as it is, and
    // pairs of the root namespace are labelled (root).
    EXPECT_EQ(output, "file: " + (m_Dir / "odd.cfg") + "\n(root) A=1\\x1b[31m\n(root) B\\x01=2\n");
}

}  // namespace
