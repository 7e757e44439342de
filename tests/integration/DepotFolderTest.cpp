// A depot's folder below the installation directory (its mount) against
// symbolic links: one at the mount, or on its way, is never followed, by
// korvo update through the shared library or by the depot installer; and a
// folder swapped for a link to an outside sentinel in a tight loop, during
// installs and upgrades, never lets a write or a removal reach the sentinel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "NetdProcess.h"
#include "integration/DepotInstallSupport.h"

namespace {

using depottest::cuDepot;
using depottest::Dir;
using netdtest::CNetdProcess;
using netdtest::Netd;
using netdtest::Quote;
namespace fs = std::filesystem;

// Application 7 of two depots, the second mounted at music/ogg, run by korvo
// against korvo-netd; "outside" is a folder beside the installation that
// links point at.
class DepotFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Dir / "root";
        netdtest::MakeNetworkRoot(m_Root, 7, "ContentServerPort=0\n");
        korvotest::RunCommand("mkdir -p " + Quote(m_Dir / "run") + " " + Quote(m_Dir / "client") + " " +
                              Quote(m_Dir / "src7") + " " + Quote(m_Dir / "src8") + " " + Quote(Outside()));
        korvotest::WriteFile(m_Dir / "src7/game.bin", "game");
        korvotest::WriteFile(m_Dir / "src8/extra.dat", "extra 1");
        korvotest::WriteFile(m_Dir / "src8/gone.dat", "gone 1");
        Netd("app create " + Quote(m_Root) + " 7 Game --depot 7 --depot 8:music/ogg");
        Netd("depot publish " + Quote(m_Root) + " 7 " + Quote(m_Dir / "src7"));
        Netd("depot publish " + Quote(m_Root) + " 8 " + Quote(m_Dir / "src8"));
        // Files of the names the depot installs and removes.
        korvotest::WriteFile(Outside() + "/extra.dat", "outside");
        korvotest::WriteFile(Outside() + "/gone.dat", "outside");
    }

    int Update(const CNetdProcess& netd, std::string* output) {
        korvotest::WriteFile(m_Dir / "client.cfg",
                             korvotest::ReadFile(netd.ClientConfigPath()) + "UpdateRetryPauseSeconds=0\n");
        return netdtest::RunKorvo(m_Dir / "client", m_Dir / "client.cfg", "update 7 " + Quote(Game()), output);
    }
    std::string Game() const { return m_Dir / "game"; }
    std::string Outside() const { return m_Dir / "outside"; }

    korvotest::CTempDir m_Dir;
    std::string m_Root;
};

// A link at the mount, or at a folder on its way, refuses the update before
// anything is written: nothing is created, written or removed through it,
// on a fresh install or an upgrade. With the link gone the update goes on.
TEST_F(DepotFolderTest, ALinkAtTheMountFolderOrOnItsWayIsNeverFollowed) {
    CNetdProcess netd(m_Root, m_Dir / "run");
    const std::string outside = korvotest::TreeListing(Outside());
    std::string output;

    // Fresh: music is a link, so music/ogg would be made outside.
    fs::create_directories(Game());
    fs::create_directory_symlink(Outside(), Game() + "/music");
    EXPECT_EQ(Update(netd, &output), 2) << output;
    EXPECT_NE(output.find("The folder " + Game() + "/music/ogg of depot 8 is a symbolic link (or has one on its way); "
                          "a depot installs only into a real folder inside " + Game()),
              std::string::npos)
        << output;
    EXPECT_EQ(korvotest::TreeListing(Outside()), outside);

    fs::remove(Game() + "/music");
    ASSERT_EQ(Update(netd, &output), 0) << output;
    EXPECT_EQ(korvotest::ReadFile(Game() + "/music/ogg/gone.dat"), "gone 1");

    // Upgrade: the mount itself is now a link; the new version would write
    // extra.dat and purge gone.dat there.
    fs::remove(m_Dir / "src8/gone.dat");
    korvotest::WriteFile(m_Dir / "src8/extra.dat", "extra 2");
    Netd("depot publish " + Quote(m_Root) + " 8 " + Quote(m_Dir / "src8"));
    fs::rename(Game() + "/music/ogg", Game() + "/music/ogg.real");
    fs::create_directory_symlink(Outside(), Game() + "/music/ogg");
    EXPECT_EQ(Update(netd, &output), 2) << output;
    EXPECT_NE(output.find("The folder " + Game() + "/music/ogg of depot 8 is a symbolic link"), std::string::npos)
        << output;
    EXPECT_EQ(korvotest::TreeListing(Outside()), outside);

    fs::remove(Game() + "/music/ogg");
    fs::rename(Game() + "/music/ogg.real", Game() + "/music/ogg");
    ASSERT_EQ(Update(netd, &output), 0) << output;
    EXPECT_EQ(korvotest::ReadFile(Game() + "/music/ogg/extra.dat"), "extra 2");
    EXPECT_FALSE(fs::exists(Game() + "/music/ogg/gone.dat"));
    EXPECT_EQ(korvotest::TreeListing(Outside()), outside);
}

// The depot installer while another thread swaps a folder for a link to an
// outside sentinel and back, atomically and without pause: the mount folder
// itself, or a folder of the depot inside it.
class DepotFolderRaceTest : public depottest::DepotInstallTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::unique_ptr<Varn::CLocalDepotCreator> MountCreator(uint32_t uNew, uint32_t uOld) {
        return std::make_unique<Varn::CLocalDepotCreator>(Varn::CDepotFolder::Below(Root(), Root() + "/music"),
                                                          cuDepot, uNew, uOld, "user", KeyOf(cuDepot), "game",
                                                          "legacy", nullptr, m_Options);
    }
};

INSTANTIATE_TEST_SUITE_P(Swapped, DepotFolderRaceTest, ::testing::Values("music", "music/sub"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "MountFolder" : "FolderInsideTheDepot");
                         });

TEST_P(DepotFolderRaceTest, AFolderSwappedForALinkNeverLetsAnInstallReachOutside) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    StoreVersion(network, cuDepot, 1,
                 {{"a.txt", 1, "a1"}, {"gone.txt", 2, "g1"}, Dir("sub", 3), {"sub\\b.txt", 4, "b1"},
                  {"sub\\gone.txt", 5, "g1"}});
    StoreVersion(network, cuDepot, 2, {{"a.txt", 11, "a2"}, Dir("sub", 3), {"sub\\b.txt", 14, "b2"}},
                 {{1, {1, 2, 4, 5}}});
    Start(network);
    m_Options = Varn::CTransferOptions{2, 4, 0};
    MountCreator(1, 1)->Install(false);

    // Every name the depot writes or removes, at both levels.
    const std::string sentinel = m_Dir / "sentinel";
    for (const char* name : {"a.txt", "b.txt", "gone.txt", "sub/a.txt", "sub/b.txt", "sub/gone.txt"}) {
        fs::create_directories(fs::path(sentinel + "/" + name).parent_path());
        korvotest::WriteFile(sentinel + "/" + name, "sentinel");
    }
    const std::string before = korvotest::TreeListing(sentinel);

    // The swapper works on names of one real folder through its descriptor,
    // so that it never goes through a link itself.
    const fs::path swapped = fs::path(Root()) / GetParam();
    const std::string leaf = swapped.filename().string(), other = leaf + "-swap";
    const int parent = ::open(swapped.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ASSERT_EQ(::symlinkat(sentinel.c_str(), parent, other.c_str()), 0);
    std::atomic<bool> bStop{false};
    std::atomic<uint64_t> uSwaps{0};
    std::thread swapper([&] {
        while (!bStop) {
            if (::renameat2(parent, leaf.c_str(), parent, other.c_str(), RENAME_EXCHANGE) == 0) {
                ++uSwaps;
            } else if (errno == ENOENT) {
                // The installer removed the link it found at the folder's
                // name; a new one takes its place.
                ::symlinkat(sentinel.c_str(), parent, leaf.c_str());
            }
        }
    });

    int iFailed = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // Upgrades (which purge) and reinstalls of the first version (which
        // check every file and fetch the wrong ones), in turn.
        const uint32_t uNew = i % 2 == 0 ? 2 : 1;
        try {
            MountCreator(uNew, 1)->Install(true);
        } catch (const std::exception& e) {
            ++iFailed;
            EXPECT_NE(std::string(e.what()), "");
        }
        EXPECT_EQ(korvotest::TreeListing(sentinel), before);
    }
    bStop = true;
    swapper.join();
    EXPECT_GT(uSwaps.load(), 0u);
    RecordProperty("failed_installs", iFailed);

    // With a real folder at its name (or none, which the install makes), an
    // install completes. (The installer may have removed the real one, found
    // at the name where it had seen a link, so both names can be links.)
    struct stat st {};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        ::renameat2(parent, leaf.c_str(), parent, other.c_str(), RENAME_EXCHANGE);
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        ::unlinkat(parent, leaf.c_str(), 0);
    ::close(parent);
    ASSERT_FALSE(fs::is_symlink(swapped));
    MountCreator(2, 1)->Install(true);
    EXPECT_EQ(korvotest::ReadFile(Local("music/a.txt")), "a2");
    EXPECT_EQ(korvotest::ReadFile(Local("music/sub/b.txt")), "b2");
    EXPECT_FALSE(fs::exists(Local("music/gone.txt")));
    EXPECT_EQ(korvotest::TreeListing(sentinel), before);
}

}  // namespace
