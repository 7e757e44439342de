#include "updater/BootstrapperFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/CRuntimeError.h"
#include "support/TestSupport.h"
#include "updater/PackageManifest.h"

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
