// What a mapped file accepts at its name: a regular file, and for writing
// never the target of a link.
#include "platform/MappedFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace {

using platform::CMappedFile;

TEST(MappedFileName, AWriterNeverGoesThroughALinkAtTheName) {
    if (!korvotest::SymbolicLinksWork()) GTEST_SKIP() << "no symbolic links here";
    korvotest::CTempDir dir;
    korvotest::WriteFile(dir / "target", "target bytes");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");

    CMappedFile file;
    EXPECT_FALSE(file.OpenExisting(dir / "link", CMappedFile::eReadWrite));
    EXPECT_EQ(file.TypeError(), ELOOP);
    // A new file is not made at the end of a dangling link either.
    EXPECT_FALSE(file.CreateNew(dir / "dangling", "new", 3));
    EXPECT_FALSE(file.OpenExisting(dir / "dangling", CMappedFile::eReadWrite));
    EXPECT_EQ(file.TypeError(), ELOOP);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_EQ(korvotest::ReadFile(dir / "target"), "target bytes");

    // Reading writes nothing: a reader may follow the link.
    ASSERT_TRUE(file.OpenExisting(dir / "link", CMappedFile::eReadOnly));
    EXPECT_EQ(file.TypeError(), 0);
    file.Close();
    ASSERT_TRUE(file.OpenExisting(dir / "target", CMappedFile::eReadWrite));
    EXPECT_EQ(file.TypeError(), 0);
}

TEST(MappedFileName, ADirectoryIsNoFile) {
    korvotest::CTempDir dir;
    platform::CreateDirectories(dir / "sub");
    for (auto access : {CMappedFile::eReadOnly, CMappedFile::eReadWrite}) {
        CMappedFile file;
        EXPECT_FALSE(file.OpenExisting(dir / "sub", access));
        EXPECT_EQ(file.TypeError(), EISDIR);
    }
    CMappedFile file;
    EXPECT_FALSE(file.OpenExisting(dir / "none", CMappedFile::eReadWrite));
    EXPECT_EQ(file.TypeError(), 0);
}

}  // namespace
