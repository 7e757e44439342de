/*
 * Tests for the symlink-safe installation directory: every name is resolved below an opened root
 * with no link followed on the way, and a link in the final position is acted on itself and never
 * its target. The fixture builds a small tree plus an outside sentinel folder that links in the
 * tree point at. TearDown compares the sentinel's listing with the one taken in SetUp, so every
 * test also checks that nothing outside the root was touched. Tests cover name validation,
 * creation, modes, non-regular files, stale temporary cleanup, setting aside, and a subdirectory
 * handle that survives its path being swapped for a link.
 */
#include "platform/InstallDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/FileSystem.h"
#include "platform/ReplaceFile.h"
#include "support/TestSupport.h"

using korvotest::CTempDir;
using korvotest::ReadFile;
using korvotest::TreeListing;
using korvotest::WriteFile;
namespace fs = std::filesystem;

namespace {

// An installation directory "root" and, beside it, a sentinel folder that
// links inside the root point at. Nothing done inside the root may change
// the sentinel.
class InstallDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Root() + "/real/deeper");
        fs::create_directories(Sentinel() + "/dir");
        WriteFile(Sentinel() + "/file", "outside");
        WriteFile(Sentinel() + "/dir/inner", "outside inner");
        ::chmod((Sentinel() + "/file").c_str(), 0444);
        WriteFile(Root() + "/real/deeper/f", "inside");
        fs::create_symlink(Sentinel() + "/file", Root() + "/link-file");
        fs::create_directory_symlink(Sentinel() + "/dir", Root() + "/link-dir");
        // A relative link whose target stays inside the root; it must be refused on the way just
        // like the outward ones.
        fs::create_directory_symlink("real", Root() + "/inner-link");  // points inside
        fs::create_directory_symlink(Sentinel() + "/dir", Root() + "/real/link-in-tree");
        // Taken after all links exist and before any operation, so TearDown sees only changes made
        // by the test body.
        m_SentinelBefore = TreeListing(Sentinel());
        // Opened last, once the tree is complete; an assertion failure here ends SetUp and the
        // test body is skipped.
        ASSERT_EQ(m_Root.Open(Root()), 0);
    }
    void TearDown() override { EXPECT_EQ(TreeListing(Sentinel()), m_SentinelBefore); }

    std::string Root() const { return m_Dir / "root"; }
    std::string Sentinel() const { return m_Dir / "sentinel"; }
    bool IsLink(const std::string& name) const { return fs::is_symlink(Root() + "/" + name); }

    CTempDir m_Dir;
    platform::CInstallDirectory m_Root;
    std::string m_SentinelBefore;
};

TEST_F(InstallDirectoryTest, NoOperationGoesThroughALinkOnTheWay) {
    struct CCase {
        const char* what;
        std::function<int()> operation;
    };
    int error = 0;
    // Each case puts a link as a non-final component; all must fail with ELOOP rather than reach
    // the sentinel.
    const std::vector<CCase> cases = {
        {"status", [&] { platform::CEntryStatus s; return m_Root.Status("link-dir/inner", s); }},
        {"status through a link inside", [&] { platform::CEntryStatus s; return m_Root.Status("inner-link/deeper", s); }},
        {"list", [&] { std::vector<platform::CDirectoryEntry> e; return m_Root.List("link-dir", e); }},
        {"create directories", [&] { return m_Root.CreateDirectories("link-dir/new/sub"); }},
        {"open a subdirectory", [&] { platform::CInstallDirectory sub; return m_Root.OpenSubdirectory("link-dir/new", sub); }},
        {"open a linked subdirectory", [&] { platform::CInstallDirectory sub; return m_Root.OpenSubdirectory("link-dir", sub); }},
        {"open for reading", [&] { std::FILE* f = m_Root.OpenRegularFile("link-dir/inner", error); return f ? 0 : error; }},
        {"set mode", [&] { return m_Root.SetMode("link-dir/inner", false, false); }},
        {"remove file", [&] { return m_Root.RemoveFile("link-dir/inner"); }},
        {"remove tree", [&] { return m_Root.RemoveTree("link-dir/inner"); }},
        {"rename", [&] { return m_Root.Rename("link-dir/inner", "stolen"); }},
        {"set aside", [&] { std::string aside; return m_Root.SetAside("link-dir/inner", aside); }},
        {"replace", [&] { platform::CReplaceFile f; return f.Open(m_Root, "link-dir/inner"); }},
        {"clean temporaries", [&] { return int(m_Root.RemoveStaleTemporaries("link-dir")) == 0 ? ELOOP : 0; }},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.operation(), ELOOP);
    }
    // The final component: a link is looked at, never through.
    platform::CEntryStatus status;
    // A final-component link is stat'ed as itself and reported as eLink, while opening it or
    // setting its mode is refused with ELOOP.
    EXPECT_EQ(m_Root.Status("link-file", status), 0);
    EXPECT_EQ(status.eKind, platform::EEntryKind::eLink);
    EXPECT_EQ(m_Root.OpenRegularFile("link-file", error), nullptr);
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(m_Root.SetMode("link-file", false, false), ELOOP);
    // A file on the way is no directory.
    WriteFile(Root() + "/plain", "x");
    // "plain" is a regular file, so using it as a directory on the way gives ENOTDIR, not ENOENT.
    EXPECT_EQ(m_Root.Status("plain/x", status), ENOTDIR);
    EXPECT_EQ(m_Root.CreateDirectories("plain/x"), ENOTDIR);
}

TEST_F(InstallDirectoryTest, WritingOrRemovingALinkAffectsOnlyTheLink) {
    platform::CReplaceFile file;
    // Replacing link-file swaps the link for a new regular file instead of writing through to the
    // sentinel file.
    ASSERT_EQ(file.Open(m_Root, "link-file"), 0);
    ASSERT_EQ(file.Write("new", 3), 0);
    ASSERT_EQ(file.Commit(), 0);
    EXPECT_FALSE(IsLink("link-file"));
    EXPECT_EQ(ReadFile(Root() + "/link-file"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((Root() + "/link-file").c_str(), &st), 0);
    // The new file has the owner-write bit, so it did not inherit the sentinel file's 0444 mode.
    EXPECT_NE(st.st_mode & 0200, 0u);  // the outside file's read-only mode was not taken over

    EXPECT_EQ(m_Root.RemoveFile("link-dir"), 0);
    EXPECT_FALSE(fs::exists(Root() + "/link-dir"));
    // real holds link-in-tree pointing at the sentinel; the tree removal unlinks it without
    // descending, which TearDown confirms.
    EXPECT_EQ(m_Root.RemoveTree("real"), 0);  // holds a link to the sentinel
    EXPECT_FALSE(fs::exists(Root() + "/real"));
    EXPECT_EQ(m_Root.RemoveTree("inner-link"), 0);
    EXPECT_FALSE(fs::is_symlink(Root() + "/inner-link"));
    // A missing name reports ENOENT rather than success.
    EXPECT_EQ(m_Root.RemoveFile("missing"), ENOENT);
}

TEST_F(InstallDirectoryTest, NamesOutsideTheNormalFormAreRefused) {
    // Empty, parent steps, doubled or trailing slashes, absolute paths and "." components are all
    // rejected before any lookup.
    for (const char* name : {"", "../sentinel/file", "a//b", "/etc/passwd", "./real", "real/", "real/.."}) {
        SCOPED_TRACE(name);
        platform::CEntryStatus status;
        EXPECT_EQ(m_Root.Status(name, status), EINVAL);
        EXPECT_EQ(m_Root.RemoveTree(name), EINVAL);
        platform::CReplaceFile file;
        EXPECT_EQ(file.Open(m_Root, name), EINVAL);
    }
}

TEST_F(InstallDirectoryTest, CreatesDirectoriesAndReportsEachOneMade) {
    std::vector<std::string> created;
    EXPECT_EQ(m_Root.CreateDirectories("real/a/b", &created), 0);
    // Only directories actually made are reported, parent first; "real" already existed, so it is
    // absent.
    EXPECT_EQ(created, (std::vector<std::string>{"real/a", "real/a/b"}));
    EXPECT_TRUE(fs::is_directory(Root() + "/real/a/b"));
    // The non-recursive removal refuses a directory that still holds "b".
    EXPECT_EQ(m_Root.RemoveEmptyDirectory("real/a"), ENOTEMPTY);
}

// Opening a FIFO for reading would wait for a writer forever; it is refused
// at once, as are other files that are not regular.
TEST_F(InstallDirectoryTest, NonRegularFilesAreRefusedWithoutBlocking) {
    ASSERT_EQ(::mkfifo((Root() + "/fifo").c_str(), 0644), 0);
    struct CCase {
        std::string name;
        int error;
    };
    // A FIFO gets the library's own code ciNotARegularFile; a directory gets EISDIR. Both opening
    // paths are checked with each.
    for (const CCase& c : std::vector<CCase>{{"fifo", platform::ciNotARegularFile}, {"real", EISDIR}}) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        int error = 0;
        EXPECT_EQ(m_Root.OpenRegularFile(c.name, error), nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(platform::OpenRegularFileForReading(Root() + "/" + c.name, error), nullptr);
        EXPECT_EQ(error, c.error);
        // A generous bound: an open that waited for a FIFO writer would never return, so finishing
        // at all is the real check.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    EXPECT_EQ(platform::RegularFileErrorText(platform::ciNotARegularFile), "not a regular file");
    EXPECT_EQ(platform::RegularFileErrorText(EISDIR), "it is a directory");
    int error = 0;
    std::FILE* f = m_Root.OpenRegularFile("real/deeper/f", error);
    ASSERT_NE(f, nullptr);
    char buffer[16] = {};
    // SetUp wrote "inside", 6 bytes, so a 16-byte read returns exactly 6.
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 6u);
    std::fclose(f);
}

// Temporary files of processes that died go; those of running processes
// (this one, pid 1) and names that only look similar stay. A leftover
// directory (moved aside) goes with everything in it, links not followed.
TEST_F(InstallDirectoryTest, RemovesTemporariesOfDeadProcessesOnly) {
    const std::string dead = std::to_string(korvotest::DeadProcessId());
    const std::string self = std::to_string(::getpid());
    // Removed names follow base.pid.counter.8 hex digits.tmp with a dead pid; one is a file, the
    // other a directory holding a link out to the sentinel.
    const std::vector<std::string> gone = {"a.dll." + dead + ".0.0123abcd.tmp", "data." + dead + ".12.DEADBEEF.tmp"};
    // Kept: a live pid (this process, and 1), only 7 hex digits, a non-numeric counter, an empty
    // base name, and a name without the pattern.
    const std::vector<std::string> kept = {"b.dll." + self + ".1.00000000.tmp", "c.dll.1.2.00000000.tmp",
                                           "d.dll." + dead + ".3.0123abc.tmp",  "e.dll." + dead + ".x.0123abcd.tmp",
                                           "." + dead + ".4.0123abcd.tmp",      "plain.tmp"};
    WriteFile(Root() + "/real/" + gone[0], "partial");
    fs::create_directories(Root() + "/real/" + gone[1] + "/sub");
    fs::create_directory_symlink(Sentinel() + "/dir", Root() + "/real/" + gone[1] + "/sub/out");
    for (const std::string& name : kept) WriteFile(Root() + "/real/" + name, "x");
    // Two entries removed: the directory counts once, not once per item inside it.
    EXPECT_EQ(m_Root.RemoveStaleTemporaries("real"), 2u);
    for (const std::string& name : gone) EXPECT_FALSE(fs::exists(Root() + "/real/" + name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(Root() + "/real/" + name)) << name;
}

// A file gets exactly its published mode (never set-id or sticky bits), and
// Status tells it; only regular files have one.
TEST_F(InstallDirectoryTest, SetModeGivesExactlyThePublishedMode) {
    const std::string file = Root() + "/real/deeper/f";
    // Starting from 07777 makes each case prove that set-id and sticky bits are cleared, not
    // merely left alone.
    ASSERT_EQ(::chmod(file.c_str(), 07777), 0);
    struct CCase {
        bool bReadOnly, bExecutable;
        uint32_t uMode;
    };
    // Read-only drops all write bits and executable adds all execute bits, for example read-only
    // and executable give 0555.
    for (const CCase& c : std::vector<CCase>{{false, false, 0644}, {false, true, 0755}, {true, true, 0555},
                                             {true, false, 0444}}) {
        SCOPED_TRACE(c.uMode);
        EXPECT_EQ(platform::InstalledFileMode(c.bReadOnly, c.bExecutable), c.uMode);
        EXPECT_EQ(m_Root.SetMode("real/deeper/f", c.bReadOnly, c.bExecutable), 0);
        platform::CEntryStatus status;
        ASSERT_EQ(m_Root.Status("real/deeper/f", status), 0);
        EXPECT_EQ(status.uMode, c.uMode);
        EXPECT_EQ(status.bReadOnly, c.bReadOnly);
    }
    ASSERT_EQ(::mkfifo((Root() + "/fifo").c_str(), 0600), 0);
    // Only regular files take a mode: FIFO, directory and missing names each return their own
    // code.
    EXPECT_EQ(m_Root.SetMode("fifo", false, false), platform::ciNotARegularFile);
    EXPECT_EQ(m_Root.SetMode("real", false, false), EISDIR);
    EXPECT_EQ(m_Root.SetMode("missing", false, false), ENOENT);
}

// The owner of a file that allows nobody anything (chmod 0) can still give
// it its mode: reading it is not needed. The superuser may read anything, so
// there the call runs in a child process as another user who owns the file.
TEST_F(InstallDirectoryTest, SetModeNeedsNoPermissionToReadTheFile) {
    const std::string file = Root() + "/real/deeper/f";
    // Mode 0 denies everyone reading, so success shows SetMode never opens the file for reading.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    if (::geteuid() != 0) {
        EXPECT_EQ(m_Root.SetMode("real/deeper/f", false, true), 0);
    } else {
        constexpr uid_t cuNobody = 65534;
        // The child runs as another user and needs to traverse each directory on the path down to
        // the file.
        for (const std::string& dir : {m_Dir.Path(), Root(), Root() + "/real", Root() + "/real/deeper"})
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
        ASSERT_EQ(::chown(file.c_str(), cuNobody, cuNobody), 0);
        EXPECT_EQ(korvotest::RunAsUser(cuNobody,
                                       [&] {
                                           platform::CInstallDirectory root;
                                           int error = 0;
                                           if (root.Open(Root()) != 0) return 100;
                                           // Not readable, as it should be.
                                           if (root.OpenRegularFile("real/deeper/f", error) != nullptr) return 101;
                                           return root.SetMode("real/deeper/f", false, true);
                                       }),
                  0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Exactly 0755 in all permission and special bits, with the content unchanged.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadFile(file), "inside");
}

// A subdirectory is walked to once: swapping it for a link afterwards
// changes nothing for what is done through it.
TEST_F(InstallDirectoryTest, ASubdirectoryKeepsTheFolderItReached) {
    platform::CInstallDirectory sub;
    // The subdirectory is opened before its path is moved and replaced by a link to the sentinel.
    ASSERT_EQ(m_Root.OpenSubdirectory("real/deeper", sub), 0);
    fs::rename(Root() + "/real/deeper", Root() + "/moved");
    fs::create_directory_symlink(Sentinel() + "/dir", Root() + "/real/deeper");
    platform::CReplaceFile file;
    // Writing through the handle lands in the moved folder; reaching the sentinel's dir/inner
    // would fail TearDown.
    ASSERT_EQ(file.Open(sub, "inner"), 0);
    ASSERT_EQ(file.Write("written", 7), 0);
    ASSERT_EQ(file.Commit(), 0);
    EXPECT_EQ(sub.RemoveFile("f"), 0);
    EXPECT_EQ(ReadFile(Root() + "/moved/inner"), "written");
    EXPECT_FALSE(fs::exists(Root() + "/moved/f"));
}

TEST_F(InstallDirectoryTest, SetAsideMovesAnythingToATemporaryNameAndBack) {
    std::string aside;
    ASSERT_EQ(m_Root.SetAside("real/deeper", aside), 0);
    // rfind from position 0 is a prefix test: the aside name is the original path followed by a
    // dot and a suffix.
    EXPECT_EQ(aside.rfind("real/deeper.", 0), 0u) << aside;
    EXPECT_FALSE(fs::exists(Root() + "/real/deeper"));
    EXPECT_EQ(ReadFile(Root() + "/" + aside + "/f"), "inside");
    ASSERT_EQ(m_Root.Rename(aside, "real/deeper"), 0);
    EXPECT_EQ(ReadFile(Root() + "/real/deeper/f"), "inside");
    // Setting aside a link moves the link itself; the aside name is still a symlink afterwards.
    ASSERT_EQ(m_Root.SetAside("link-dir", aside), 0);  // the link itself
    EXPECT_TRUE(fs::is_symlink(Root() + "/" + aside));
}

}  // namespace
