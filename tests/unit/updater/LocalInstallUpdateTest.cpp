#include "updater/LocalInstallUpdate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "blob/CBlobRegistry.h"
#include "content/ContentServerExceptions.h"
#include "content/TicketExceptions.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace {

using updater::CDepotDescriptor;

// What the fake installer saw of one depot.
struct CDepotLog {
    updater::CDepotCreatorArgs args;
    std::vector<bool> installs;  // the verify flag of each Install
    // The install record's state for the depot when Install ran.
    std::string dirtyAtInstall;
    uint32_t uVersionAtInstall = 0;
};

class LocalInstallUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Versions[7] = {10, 0xFFFFFFFFu, "beta-password"};
        m_Versions[8] = {20, 0xFFFFFFFFu, "beta-password"};
        m_Environment.getVersions = [this](uint32_t uId) { return m_Versions.at(uId); };
        m_Environment.getPublicKey = [](uint32_t uId) { return "key" + std::to_string(uId); };
        m_Environment.createDepot = [this](const updater::CDepotCreatorArgs& args) { return Create(args); };
        m_Environment.sleep = [this](std::chrono::milliseconds pause) { m_Sleeps.push_back(pause); };
        m_Environment.getSpace = [this](const std::string&) {
            return platform::CFileSystemSpace{m_u64Free, 1};
        };
        m_Environment.syncDirectory = [this](const std::string& path) {
            m_Syncs.push_back(path);
            return true;
        };
        m_Environment.appDirFile = m_Dir / "appdir.txt";
        m_InstallDir = m_Dir / "game";
        platform::CreateDirectories(m_InstallDir);
    }

    std::vector<CDepotDescriptor> Depots(std::vector<uint32_t> ids) {
        std::vector<CDepotDescriptor> depots;
        for (uint32_t uId : ids)
            depots.push_back({uId, "dir" + std::to_string(uId), "", "Depot" + std::to_string(uId), m_InstallDir});
        return depots;
    }

    // Runs the update; returns what it printed.
    std::string Run(const std::vector<CDepotDescriptor>& depots, uint32_t uAppId = 7, bool bForce = false,
                    const std::string& beta = "") {
        testing::internal::CaptureStdout();
        try {
            updater::UpdateLocalInstall(depots, "user", uAppId, beta, m_InstallDir, bForce, false,
                                        &LocalInstallUpdateTest::OnProgress, this, m_Environment);
        } catch (...) {
            m_Printed = testing::internal::GetCapturedStdout();
            throw;
        }
        return m_Printed = testing::internal::GetCapturedStdout();
    }

    std::string RecordPath() const { return m_InstallDir + "/InstallRecord.blob"; }

    static void OnProgress(double percentage, const char* status, void* context) {
        static_cast<LocalInstallUpdateTest*>(context)->m_Percentages.push_back(percentage);
        (void)status;
    }

    class CFakeDepot : public updater::IPreparedDepot {
    public:
        CFakeDepot(LocalInstallUpdateTest& test, CDepotLog& log) : m_Test(test), m_Log(log) {}
        void Install(bool bVerify) override {
            m_Log.installs.push_back(bVerify);
            common::CBlobRegistry record(m_Test.RecordPath(), true, 100);
            const std::string key = std::to_string(m_Log.args.uDepotId);
            m_Log.dirtyAtInstall =
                record.ValueExists(key, "DirtyInstall") ? record.GetStringValue(key, "DirtyInstall") : "";
            if (record.ValueExists(key, "InstalledVersion"))
                record.GetNumberValue(key, "InstalledVersion", &m_Log.uVersionAtInstall);
            if (m_Test.m_uInstallFailures > 0) {
                --m_Test.m_uInstallFailures;
                throw Varn::CNoContentServerAvailableException();
            }
            m_Log.args.progress(m_Test.m_uBytesPerDepot, "file");
        }
        uint64_t GetBytesToDownload() const override { return m_Test.m_uBytesPerDepot; }

    private:
        LocalInstallUpdateTest& m_Test;
        CDepotLog& m_Log;
    };

    std::unique_ptr<updater::IPreparedDepot> Create(const updater::CDepotCreatorArgs& args) {
        if (m_CreateFailures[args.uDepotId] > 0) {
            --m_CreateFailures[args.uDepotId];
            throw Varn::CNoContentServerAvailableException();
        }
        CDepotLog& log = m_Logs[args.uDepotId];
        log.args = args;
        return std::make_unique<CFakeDepot>(*this, log);
    }

    korvotest::CTempDir m_Dir;
    std::string m_InstallDir;
    updater::CLocalInstallEnvironment m_Environment;
    std::map<uint32_t, updater::CDepotVersions> m_Versions;
    std::map<uint32_t, CDepotLog> m_Logs;
    std::map<uint32_t, uint32_t> m_CreateFailures;
    uint32_t m_uInstallFailures = 0;
    uint32_t m_uBytesPerDepot = 1000;
    uint64_t m_u64Free = uint64_t(1) << 40;
    std::vector<std::chrono::milliseconds> m_Sleeps;
    std::vector<std::string> m_Syncs;
    std::vector<double> m_Percentages;
    std::string m_Printed;
};

TEST_F(LocalInstallUpdateTest, FirstInstallPrintsTheMissingRecordOncePerDepotAndVerifiesEverything) {
    std::string printed = Run(Depots({7, 8}));
    const std::string noRecord = "No installation record found at " + m_InstallDir + "\n";
    EXPECT_EQ(printed, noRecord + noRecord + "Checking/Installing 'Depot7' version 10\n\n\n" +
                           "Checking/Installing 'Depot8' version 20\n\n\n");
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{true});
    EXPECT_EQ(m_Logs[8].installs, std::vector<bool>{true});
    EXPECT_EQ(m_Logs[7].args.uOldVersion, 10u);  // no record: the new version stands for the old
    EXPECT_EQ(m_Logs[7].args.publicKeyHex, "key7");
    EXPECT_EQ(m_Logs[7].args.excludeListName1, "dir7");
    // Combined percentage: 1000 of 2001 bytes, then all of them (capped at 100).
    ASSERT_EQ(m_Percentages.size(), 2u);
    EXPECT_DOUBLE_EQ(m_Percentages[0], 1000.0 / 2001.0 * 100.0);
    EXPECT_DOUBLE_EQ(m_Percentages[1], 2000.0 / 2001.0 * 100.0);

    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_EQ(record.GetStringValue("", "EngineAppID"), "7");
    uint32_t uVersion = 0;
    record.GetNumberValue("8", "InstalledVersion", &uVersion);
    EXPECT_EQ(uVersion, 20u);
    EXPECT_EQ(record.GetStringValue("8", "AppName"), "Depot8");
    EXPECT_FALSE(record.ValueExists("7", "DirtyInstall"));
}

// The marker and the new version are on record whenever files are being
// installed; the marker goes only after the files were synced.
// The new version is recorded only after the installation, so that an
// interrupted upgrade is repeated whole (its purge included) by the next run.
TEST_F(LocalInstallUpdateTest, DirtyInstallComesFirstTheNewVersionAfterTheInstallAndTheMarkerGoesAfterTheSync) {
    Run(Depots({7}));
    m_Versions[7].uCurrentVersion = 11;
    std::string printed = Run(Depots({7}));
    EXPECT_EQ(printed, "Updating 'Depot7' from version 10 to version 11\n\n\n");
    EXPECT_EQ(m_Logs[7].args.uOldVersion, 10u);
    EXPECT_EQ(m_Logs[7].args.uNewVersion, 11u);
    EXPECT_EQ(m_Logs[7].dirtyAtInstall, "dirty");
    EXPECT_EQ(m_Logs[7].uVersionAtInstall, 10u);
    EXPECT_EQ(m_Syncs, (std::vector<std::string>{m_InstallDir, m_InstallDir}));
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_FALSE(record.ValueExists("7", "DirtyInstall"));
    uint32_t uVersion = 0;
    record.GetNumberValue("7", "InstalledVersion", &uVersion);
    EXPECT_EQ(uVersion, 11u);
}

TEST_F(LocalInstallUpdateTest, EqualVersionsVerifyOnlyWhenForcedOrLeftDirty) {
    Run(Depots({7}));
    m_Logs.clear();
    EXPECT_EQ(Run(Depots({7})), "Checking/Installing 'Depot7' version 10\n\n\n");
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{false});
    EXPECT_EQ(m_Logs[7].dirtyAtInstall, "");

    m_Logs.clear();
    Run(Depots({7}), 7, true);
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{true});
    EXPECT_EQ(m_Logs[7].dirtyAtInstall, "");  // forced, not dirty

    {
        common::CBlobRegistry record(RecordPath(), true, 100);
        record.SetStringValue("7", "DirtyInstall", "dirty");  // an interrupted run
    }
    m_Logs.clear();
    Run(Depots({7}));
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{true});
}

TEST_F(LocalInstallUpdateTest, ApplicationFiveNeverSharesADirectory) {
    Run(Depots({7}), 5);
    m_Logs.clear();
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7}), 7); }),
              "This game conflicts with the games already installed in that directory.\nPlease pick a new location.");
    EXPECT_TRUE(m_Logs.empty());  // nothing prepared, nothing installed
    EXPECT_NO_THROW(Run(Depots({7}), 5));

    korvotest::CTempDir other;
    m_InstallDir = other.Path();
    Run(Depots({7}), 7);
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7}), 5); }),
              "This game conflicts with the games already installed in that directory.\nPlease pick a new location.");
}

TEST_F(LocalInstallUpdateTest, AppDirFileMovesADepot) {
    korvotest::WriteFile(m_Dir / "appdir.txt", "9=elsewhere\r\n7=extra\r\nno equals sign\n");
    Run(Depots({7, 8}));
    EXPECT_EQ(m_Logs[7].args.localRoot, m_InstallDir + "/extra");
    EXPECT_TRUE(platform::IsDirectory(m_InstallDir + "/extra"));
    EXPECT_EQ(m_Logs[8].args.localRoot, m_InstallDir);
}

TEST_F(LocalInstallUpdateTest, BetaVersionNeedsTheExactPassword) {
    struct {
        const char* password;
        uint32_t uBeta;
        uint32_t uExpected;
    } cases[] = {
        {"beta-password", 15, 15},  {"beta-passwor", 15, 10}, {"beta-password ", 15, 10},
        {"Beta-password", 15, 10},  {"", 15, 10},             {"beta-password", 0xFFFFFFFFu, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(updater::ChooseDepotVersion({10, c.uBeta, "beta-password"}, c.password), c.uExpected);
    }
    m_Versions[7].uBetaVersion = 15;
    Run(Depots({7}), 7, false, "beta-password");
    EXPECT_EQ(m_Logs[7].args.uNewVersion, 15u);
}

// A depot that finds no content server in any attempt is left out; the
// others install and the update then fails naming it.
TEST_F(LocalInstallUpdateTest, DepotWithoutContentServerIsSkippedAndReported) {
    m_CreateFailures[7] = 2;
    m_Environment.retryPause = std::chrono::milliseconds(5000);
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7, 8})); }),
              "Depot 7 ('Depot7') was not updated: no content server was available");
    EXPECT_EQ(m_Sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
    EXPECT_NE(m_Printed.find("Retrying in 5 seconds. . .\n"), std::string::npos);
    EXPECT_EQ(m_Logs.count(7), 0u);
    EXPECT_EQ(m_Logs[8].installs, std::vector<bool>{true});
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_FALSE(record.KeyExists("7"));

    // One failure is retried after the pause and then succeeds.
    m_CreateFailures[7] = 1;
    m_Sleeps.clear();
    EXPECT_NO_THROW(Run(Depots({7})));
    EXPECT_EQ(m_Sleeps.size(), 1u);
    EXPECT_EQ(m_Logs[7].installs.size(), 1u);
}

TEST_F(LocalInstallUpdateTest, InstallationWithoutContentServerKeepsTheMarker) {
    m_uInstallFailures = 2;
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7})); }),
              "Depot 7 ('Depot7') was not updated: no content server was available");
    EXPECT_EQ(m_Logs[7].installs.size(), 2u);
    EXPECT_EQ(updater::RetryLine(m_Environment.retryPause), "Retrying in 30 seconds. . .\n");
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_EQ(record.GetStringValue("7", "DirtyInstall"), "dirty");
    EXPECT_FALSE(record.ValueExists("7", "InstalledVersion"));  // nothing was installed
}

TEST_F(LocalInstallUpdateTest, ExpiredTicketEndsTheUpdateAtOnce) {
    m_Environment.createDepot = [](const updater::CDepotCreatorArgs&) -> std::unique_ptr<updater::IPreparedDepot> {
        throw Varn::CTicketExpiredException();
    };
    EXPECT_THROW(Run(Depots({7})), Varn::CTicketExpiredException);
    EXPECT_TRUE(m_Sleeps.empty());
}

TEST_F(LocalInstallUpdateTest, NotEnoughFreeSpaceFailsBeforeAnythingIsRecorded) {
    m_u64Free = 1999;
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7, 8})); }),
              "Not enough free disk space in " + m_InstallDir + ": the update needs 2000 bytes, 1999 bytes are free");
    EXPECT_TRUE(m_Logs[7].installs.empty());
    EXPECT_TRUE(m_Logs[8].installs.empty());
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_FALSE(record.ValueExists("", "EngineAppID"));
    EXPECT_FALSE(record.KeyExists("7"));

    m_u64Free = 2000;
    EXPECT_NO_THROW(Run(Depots({7, 8})));
}

TEST_F(LocalInstallUpdateTest, UnreadableInstallRecordIsReplaced) {
    korvotest::WriteFile(RecordPath(), "this is no blob");
    EXPECT_NO_THROW(Run(Depots({7})));
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_EQ(record.GetStringValue("", "EngineAppID"), "7");
}

TEST_F(LocalInstallUpdateTest, RateLimitPausesTheDownload) {
    m_Environment.u64RateLimitBytesPerSecond = 100;  // 1000 bytes take 10 s
    Run(Depots({7}));
    ASSERT_EQ(m_Sleeps.size(), 1u);
    EXPECT_NEAR(double(m_Sleeps[0].count()), 10000.0, 100.0);
}

}  // namespace
