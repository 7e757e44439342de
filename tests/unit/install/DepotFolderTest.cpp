#include "install/CLocalDepotCreator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/InstallDirectory.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The mount is what follows the installation directory and one separator;
// a path elsewhere is the caller's own folder, opened as given.
TEST(DepotFolderTest, TheMountIsThePathBelowTheInstallationDirectory) {
    const struct {
        const char* pszInstall;
        const char* pszPath;
        const char* pszOpened;  // followed as given
        const char* pszMount;
    } cases[] = {
        {"game", "game", "game", ""},
        {"game", "game/music/ogg", "game", "music/ogg"},
        {"game/", "game//music", "game/", "music"},  // the caller adds a separator even after one
        {"C:\\game", "C:\\game\\music", "C:\\game", "music"},
        {"game", "game/../elsewhere", "game", "../elsewhere"},  // refused when opened
        {"game", "game2/music", "game2/music", ""},             // a sibling: not below
        {"", "music", "music", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszInstall) + " " + c.pszPath);
        const Varn::CDepotFolder folder = Varn::CDepotFolder::Below(c.pszInstall, c.pszPath);
        EXPECT_EQ(folder.installDirectory, c.pszOpened);
        EXPECT_EQ(folder.mount, c.pszMount);
        EXPECT_EQ(folder.path, c.pszPath);
    }
}

// The installation directory and the mount's folders are made; a mount that
// leaves the installation directory, or meets a file on its way, is refused
// with a message naming the folder, and nothing is made.
TEST(DepotFolderTest, OpeningMakesTheFoldersAndRefusesAMountOutside) {
    korvotest::CTempDir dir;
    const std::string game = dir / "game";
    platform::CInstallDirectory folder;
    Varn::OpenDepotFolder(Varn::CDepotFolder::Below(game, game + "/music/ogg"), 8, folder);
    EXPECT_TRUE(fs::is_directory(game + "/music/ogg"));
    EXPECT_EQ(folder.Root(), game + "/music/ogg");
    ASSERT_EQ(folder.CreateDirectories("inside"), 0);
    EXPECT_TRUE(fs::is_directory(game + "/music/ogg/inside"));

    EXPECT_EQ(korvotest::MessageOf([&] {
                  Varn::OpenDepotFolder(Varn::CDepotFolder::Below(game, game + "/../elsewhere"), 8, folder);
              }),
              "The folder " + game + "/../elsewhere of depot 8 is no folder inside " + game +
                  " (the name has a '..' component)");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    korvotest::WriteFile(game + "/file", "x");
    EXPECT_EQ(korvotest::MessageOf([&] {
                  Varn::OpenDepotFolder(Varn::CDepotFolder::Below(game, game + "/file/sub"), 8, folder);
              }),
              "The folder " + game + "/file/sub of depot 8 is not a folder (or has a file on its way); a depot "
              "installs only into a real folder inside " + game);
}

}  // namespace
