#include "updater/InterfaceObjects.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "blob/ClientRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "korvo/KorvoAPIUpdater.h"
#include "support/TestSupport.h"
#include "updater/CKorvoGameUpdater.h"

TEST(CreateInterface, MatchesVersionTextsIgnoringCase) {
    void* updater = updater::FindInterface("KorvoGameUpdater001");
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater::FindInterface("korvogameupdater001"), updater);
    void* download = updater::FindInterface("KORVOGAMEFILEDOWNLOAD001");
    ASSERT_NE(download, nullptr);
    EXPECT_NE(download, updater);
    EXPECT_EQ(updater::FindInterface("KorvoGameUpdater002"), nullptr);
    EXPECT_EQ(updater::FindInterface(""), nullptr);
    EXPECT_EQ(updater::FindInterface(nullptr), nullptr);
}

// One updater object has one update in its life; the process-wide one is
// exercised here from start to failure.
TEST(KorvoGameUpdater, ReportsNothingBeforeStartAndTheFailureAfter) {
    korvotest::CTempDir dir;
    // No config server answers here: the cached network addresses are empty
    // and the configured directory server is a closed loopback port.
    korvotest::WriteFile(dir / "Korvo.cfg", "GeneralDirectoryServer_FindServerIPAddrPorts=127.0.0.1:1\n");
    ::setenv("KorvoInstallPath", dir.Path().c_str(), 1);
    ::setenv("KORVO_CLIENT_CONFIG_FILE", (dir / "Korvo.cfg").c_str(), 1);
    common::ResetClientRegistryForTests();
    common::ResetMainConfigDatabase();

    updater::CKorvoGameUpdater updater;
    double percentage = -7.0;
    char status[260] = "untouched";
    EXPECT_EQ(updater.GetUpdateStatus(&percentage, status), 0u);
    EXPECT_EQ(percentage, -7.0);
    EXPECT_STREQ(status, "untouched");
    EXPECT_STREQ(updater.GetLastErrorText(), "Unknown");

    ASSERT_TRUE(updater.StartUpdate(480, dir.Path().c_str()));
    EXPECT_FALSE(updater.StartUpdate(480, dir.Path().c_str()));
    updater.GetWorker()->Wait();
    EXPECT_EQ(updater.GetUpdateStatus(&percentage, status), 3u);
    EXPECT_EQ(percentage, 0.0);
    EXPECT_STREQ(status, "");
    EXPECT_STREQ(updater.GetLastErrorText(),
                 "Failed to connect to any GeneralDirectoryServer, WinSock Error 10061 \"Connection refused\"");
    EXPECT_FALSE(updater.StartUpdate(480, dir.Path().c_str()));  // also after the end

    ::unsetenv("KorvoInstallPath");
    ::unsetenv("KORVO_CLIENT_CONFIG_FILE");
    common::ResetClientRegistryForTests();
    common::ResetMainConfigDatabase();
}
