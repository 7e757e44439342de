#include "updater/self/BootstrapperFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <filesystem>
#include <set>

#include "core/CRuntimeError.h"
#include "support/TestSupport.h"
#include "updater/self/PackageManifest.h"

using korvotest::CChangeDir;
using korvotest::CTempDir;
using korvotest::ReadFile;
using korvotest::WriteFile;
namespace fs = std::filesystem;

using korvotest::MessageOf;

TEST(Manifest, RoundTripsTheNamesInOrderAndRejectsRepeats) {
    CTempDir dir;
    CChangeDir cd(dir.Path());
    updater::WriteManifestFile("Pkg", 12, {"b.dll", "a.exe", "sub\\c.txt"});
    EXPECT_EQ(ReadFile("Pkg_12.mst"), "b.dll\na.exe\nsub\\c.txt\n");
    std::set<std::string> names;
    updater::ReadManifestFile("Pkg_12.mst", names);
    EXPECT_EQ(names, (std::set<std::string>{"a.exe", "b.dll", "sub/c.txt"}));  // compared in normal form

    WriteFile("dup.mst", "x\ny\nx\n");
    std::set<std::string> again;
    EXPECT_EQ(MessageOf([&] { updater::ReadManifestFile("dup.mst", again); }), "error reading dup.mst (unable to add to set)");
    EXPECT_EQ(MessageOf([&] { updater::ReadManifestFile("none.mst", again); }), "unable to open none.mst for reading");
}

TEST(DeleteObsoleteFiles, RemovesOnlyWhatTheNewVersionDropped) {
    CTempDir dir;
    CChangeDir cd(dir.Path());
    for (const char* name : {"keep.dll", "gone.dll", "unlisted.txt"}) WriteFile(name, "x");
    fs::create_directories("old/deeper");
    WriteFile("old/deeper/f", "x");
    updater::WriteManifestFile("Pkg", 7, {"keep.dll", "gone.dll", "never-existed.dll"});
    updater::SetFileAttributeFlags("gone.dll", true, false);  // read-only files go too

    EXPECT_EQ(MessageOf([] { updater::DeleteObsoleteFiles("Pkg", 7, 8); }), "Manifest file Pkg_8.mstdoes not exist");

    updater::WriteManifestFile("Pkg", 8, {"keep.dll"});
    updater::DeleteObsoleteFiles("Pkg", 8, 8);  // equal versions: nothing at all
    EXPECT_TRUE(fs::exists("Pkg_7.mst"));
    EXPECT_TRUE(fs::exists("gone.dll"));

    updater::DeleteObsoleteFiles("Pkg", 7, 8);
    EXPECT_TRUE(fs::exists("keep.dll"));
    EXPECT_TRUE(fs::exists("unlisted.txt"));
    EXPECT_FALSE(fs::exists("gone.dll"));
    EXPECT_FALSE(fs::exists("Pkg_7.mst"));
    EXPECT_TRUE(fs::exists("Pkg_8.mst"));
    EXPECT_FALSE(fs::exists("old"));
}

TEST(BootstrapperFiles, WriteWholeFileReplacesAtomicallyAndReportsFailures) {
    CTempDir dir;
    CChangeDir cd(dir.Path());
    WriteFile("f.bin", "old contents");
    updater::SetFileAttributeFlags("f.bin", true, false);
    updater::WriteWholeFile("f.bin", "new", 3);
    EXPECT_EQ(ReadFile("f.bin"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);  // no temporary left

    EXPECT_EQ(MessageOf([] { updater::WriteWholeFile("no/such/dir/f", "x", 1); }), "Cannot open output file 'no/such/dir/f'");
}

TEST(BootstrapperFiles, QueriesAndDeletionErrors) {
    CTempDir dir;
    CChangeDir cd(dir.Path());
    WriteFile("five", "12345");
    fs::create_directory("d");
    EXPECT_EQ(updater::QueryFileSize("five"), 5u);
    EXPECT_EQ(updater::QueryFileSize("missing"), 0u);
    EXPECT_EQ(MessageOf([] { updater::QueryFileSize("d"); }), "d expected to be file but is a directory");
    EXPECT_TRUE(updater::IsExistingFile("five"));
    EXPECT_FALSE(updater::IsExistingFile("d"));
    EXPECT_TRUE(updater::IsExistingDirectory("d"));

    updater::DeleteFileWithRetry("five", 1.0, 100);
    EXPECT_FALSE(fs::exists("five"));
    // A name that cannot be deleted as a file: every attempt fails, the last
    // error is reported in the Windows form.
    std::string message = MessageOf([] { updater::DeleteFileWithRetry("d", 0.3, 100); });
    EXPECT_EQ(message, "ERROR: delete of d failed, Win32 Error 5 \"Access is denied.\"");
    EXPECT_EQ(MessageOf([] { updater::SetFileAttributeFlags("missing", false, false); }),
              "Failed to get file attributes, Win32 Error 2 \"The system cannot find the file specified.\"");

    fs::create_directories("tree/a/b");
    WriteFile("tree/a/b/f", "x");
    updater::DeleteDirectoryTree("tree");
    EXPECT_FALSE(fs::exists("tree"));
}

namespace {
// An installation directory (the current directory) beside a sentinel folder
// outside it; the sentinel must not change, whatever the links inside point
// at.
class InstallDirTest : public ::testing::Test {
protected:
    InstallDirTest() : m_Cd((fs::create_directories(m_Dir / "install"), m_Dir / "install")) {
        fs::create_directories(Sentinel() + "/dir/deeper");
        WriteFile(Sentinel() + "/file", "outside");
        WriteFile(Sentinel() + "/dir/obsolete.txt", "outside obsolete");
        WriteFile(Sentinel() + "/dir/deeper/f", "outside deeper");
        ::chmod((Sentinel() + "/file").c_str(), 0444);
        m_Before = korvotest::TreeListing(Sentinel());
    }
    ~InstallDirTest() override { EXPECT_EQ(korvotest::TreeListing(Sentinel()), m_Before); }
    std::string Sentinel() const { return m_Dir / "sentinel"; }

    CTempDir m_Dir;
    CChangeDir m_Cd;
    std::string m_Before;
};
}  // namespace

// A name holding a line feed would become two lines, the second read back as
// a name to delete: such names are never written, and lines that are no
// acceptable name are never deleted.
TEST_F(InstallDirTest, ManifestLinesThatAreNoAcceptableNameAreNeverWrittenOrDeleted) {
    EXPECT_EQ(MessageOf([&] { updater::WriteManifestFile("Pkg", 7, {"a.dll", "x\n" + Sentinel() + "/file"}); }),
              "refusing to write 'x\\x0A" + Sentinel() + "/file' into Pkg_7.mst (the name has a control character)");
    EXPECT_FALSE(fs::exists("Pkg_7.mst"));

    // An old manifest as a damaged or hostile writer left it.
    WriteFile("victim", "x");
    WriteFile("Pkg_7.mst", "x\n" + Sentinel() + "/file\n../sentinel/file\n..\\sentinel\\dir\\obsolete.txt\nC:\\x\n" +
                               "sub\\gone.txt\r\n" + std::string(2000, 'v') + "\nvictim\n");
    fs::create_directory("sub");
    WriteFile("sub/gone.txt", "old");
    std::set<std::string> names;
    updater::ReadManifestFile("Pkg_7.mst", names);
    EXPECT_EQ(names, (std::set<std::string>{"x", "sub/gone.txt", "victim"}));
    updater::WriteManifestFile("Pkg", 8, {"victim"});
    updater::DeleteObsoleteFiles("Pkg", 7, 8);
    EXPECT_FALSE(fs::exists("sub/gone.txt"));
    EXPECT_TRUE(fs::exists("victim"));
}

// Removal of obsolete files never follows a link: a link named "old" goes
// itself, a listed name that is a link goes itself, and a file below a
// directory that became a link stays where it is.
TEST_F(InstallDirTest, ObsoleteFileRemovalNeverFollowsALink) {
    if (!korvotest::SymbolicLinksWork()) GTEST_SKIP() << "symbolic links cannot be made here";
    fs::create_directory_symlink(Sentinel() + "/dir", "old");
    fs::create_directory_symlink(Sentinel() + "/dir", "data");
    fs::create_symlink(Sentinel() + "/file", "gone.dll");
    updater::WriteManifestFile("Pkg", 7, {"gone.dll", "data\\obsolete.txt", "data/deeper/f"});
    updater::WriteManifestFile("Pkg", 8, {"new.dll"});
    updater::DeleteObsoleteFiles("Pkg", 7, 8);
    EXPECT_FALSE(fs::exists(fs::symlink_status("old")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("gone.dll")));
    EXPECT_TRUE(fs::is_symlink("data"));
    EXPECT_FALSE(fs::exists("Pkg_7.mst"));

    fs::create_directories("old/sub");
    fs::create_directory_symlink(Sentinel() + "/dir", "old/sub/out");
    updater::WriteManifestFile("Pkg", 7, {"x"});
    updater::DeleteObsoleteFiles("Pkg", 7, 8);
    EXPECT_FALSE(fs::exists(fs::symlink_status("old")));
}

// Writes replace a link at the target name instead of writing through it or
// changing the mode of what it points at.
TEST_F(InstallDirTest, ManifestAndPackageWritesReplaceALinkAtTheirName) {
    if (!korvotest::SymbolicLinksWork()) GTEST_SKIP() << "symbolic links cannot be made here";
    fs::create_symlink(Sentinel() + "/file", "Pkg_8.mst");
    fs::create_symlink(Sentinel() + "/file", "Pkg_8.pkg");
    updater::WriteManifestFile("Pkg", 8, {"a.dll"});
    updater::WriteWholeFile("Pkg_8.pkg", "package", 7);
    EXPECT_EQ(ReadFile("Pkg_8.mst"), "a.dll\n");
    EXPECT_EQ(ReadFile("Pkg_8.pkg"), "package");
    EXPECT_FALSE(fs::is_symlink("Pkg_8.mst"));
    EXPECT_FALSE(fs::is_symlink("Pkg_8.pkg"));
    fs::create_symlink(Sentinel() + "/file", "link.dll");
    updater::DeleteFileWithRetry("link.dll", 1.0, 100);
    EXPECT_FALSE(fs::exists(fs::symlink_status("link.dll")));
    EXPECT_FALSE(updater::IsExistingFile("Pkg_9.mst"));
    fs::create_symlink(Sentinel() + "/file", "Pkg_9.mst");
    EXPECT_FALSE(updater::IsExistingFile("Pkg_9.mst"));
    EXPECT_EQ(updater::QueryFileSize("Pkg_9.mst"), 0u);
}

// An old manifest that lists a name twice cannot be read: the update goes on
// without removing what it lists, and a silent report says why.
TEST_F(InstallDirTest, ADamagedOldManifestDoesNotStopTheUpdate) {
    std::string log = m_Dir / "assert.log";
    korvotest::SetEnv("KORVO_ASSERT_LOG", log.c_str());
    WriteFile("a.dll", "x");
    WriteFile("Pkg_7.mst", "a.dll\nb.dll\na.dll\n");
    updater::WriteManifestFile("Pkg", 8, {"b.dll"});
    updater::DeleteObsoleteFiles("Pkg", 7, 8);
    korvotest::UnsetEnv("KORVO_ASSERT_LOG");
    EXPECT_TRUE(fs::exists("a.dll"));
    EXPECT_TRUE(fs::exists("Pkg_8.mst"));
    EXPECT_NE(ReadFile(log).find("error reading Pkg_7.mst (unable to add to set)"), std::string::npos) << ReadFile(log);
}
