/*
 * Tests UpdateLocalInstall with each outside dependency replaced through CLocalInstallEnvironment:
 * version lookup, public keys, depot creation, sleeping, the free-space query and directory
 * syncing are lambdas over the fixture's fields. Depot creation yields a fake that opens the
 * install record while Install runs, so tests can see what was written before installation began.
 * Countdown fields on the fixture make creation or installation throw a no-content-server
 * exception a set number of times, which drives the retry paths. Run captures stdout and keeps it
 * in m_Printed even when the update throws. Tests then inspect the depot logs, sleeps, syncs,
 * progress values and the record on disk.
 */
#include "updater/app/LocalInstallUpdate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blob/CBlobRegistry.h"
#include "session/ContentServerExceptions.h"
#include "session/TicketExceptions.h"
#include "core/RelativeName.h"
#include "platform/FileSystem.h"
#include "platform/NamedLock.h"
#include "platform/TemporaryNames.h"
#include "support/TestSupport.h"
#include "updater/app/CInstallationLock.h"

namespace {

using updater::CDepotDescriptor;

// What the fake installer saw of one depot.
struct CDepotLog {
    // Copied at Create time; it carries the progress callback that Install reports through.
    updater::CDepotCreatorArgs args;
    std::vector<bool> installs;  // the verify flag of each Install
    // The install record's state for the depot when Install ran.
    std::string dirtyAtInstall;
    uint32_t uVersionAtInstall = 0;
};

class LocalInstallUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Depot 7 is at version 10 and depot 8 at 20; with the beta version 0xFFFFFFFF,
        // ChooseDepotVersion picks the current version even for the right password, as the beta
        // test shows.
        m_Versions[7] = {10, 0xFFFFFFFFu, "beta-password"};
        m_Versions[8] = {20, 0xFFFFFFFFu, "beta-password"};
        m_Environment.getVersions = [this](uint32_t uId) { return m_Versions.at(uId); };
        m_Environment.getPublicKey = [](uint32_t uId) { return "key" + std::to_string(uId); };
        m_Environment.createDepot = [this](const updater::CDepotCreatorArgs& args) { return Create(args); };
        m_Environment.sleep = [this](std::chrono::milliseconds pause) { m_Sleeps.push_back(pause); };
        // Free space is read from m_u64Free on every call, so a test can lower it before Run.
        m_Environment.getSpace = [this](const std::string&) {
            return platform::CFileSystemSpace{m_u64Free, 1};
        };
        // Records each synced path and reports success; the dirty-marker test counts these.
        m_Environment.syncDirectory = [this](const std::string& path) {
            m_Syncs.push_back(path);
            return true;
        };
        // The path is set but the file is not created; only tests that write appdir.txt exercise
        // its mapping.
        m_Environment.appDirFile = m_Dir / "appdir.txt";
        m_InstallDir = m_Dir / "game";
        platform::CreateDirectories(m_InstallDir);
    }

    std::vector<CDepotDescriptor> Depots(std::vector<uint32_t> ids) {
        std::vector<CDepotDescriptor> depots;
        for (uint32_t uId : ids)
            depots.push_back({uId, "dir" + std::to_string(uId), "", "Depot" + std::to_string(uId), ""});
        return depots;
    }

    // Runs the update; returns what it printed.
    std::string Run(const std::vector<CDepotDescriptor>& depots, uint32_t uAppId = 7, bool bForce = false,
                    const std::string& beta = "") {
        // Capture starts before the call; on an exception the output is fetched before rethrowing,
        // which ends the capture and leaves m_Printed filled for tests that expect a throw, such
        // as the retry-line check.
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

    // May run on the update's thread; appends under the lock and wakes waiters, which the
    // lock-waiting test relies on to see the first status.
    static void OnProgress(double percentage, const char* status, void* context) {
        auto* self = static_cast<LocalInstallUpdateTest*>(context);
        std::lock_guard<std::mutex> guard(self->m_StatusLock);
        self->m_Percentages.push_back(percentage);
        self->m_Statuses.push_back(status);
        self->m_StatusChanged.notify_all();
    }

    class CFakeDepot : public updater::IPreparedDepot {
    public:
        CFakeDepot(LocalInstallUpdateTest& test, CDepotLog& log) : m_Test(test), m_Log(log) {}
        void Install(bool bVerify) override {
            m_Log.installs.push_back(bVerify);
            // The record is read as it stands on disk when Install runs, so the log shows whether
            // the marker and which version were written before installation.
            common::CBlobRegistry record(m_Test.RecordPath(), true, 100);
            const std::string key = std::to_string(m_Log.args.uDepotId);
            m_Log.dirtyAtInstall =
                record.ValueExists(key, "DirtyInstall") ? record.GetStringValue(key, "DirtyInstall") : "";
            if (record.ValueExists(key, "InstalledVersion"))
                record.GetNumberValue(key, "InstalledVersion", &m_Log.uVersionAtInstall);
            // The countdown is shared by all depots: the first m_uInstallFailures installs throw
            // before any progress is reported.
            if (m_Test.m_uInstallFailures > 0) {
                --m_Test.m_uInstallFailures;
                throw Varn::CNoContentServerAvailableException();
            }
            // All bytes are reported in one step, so each installed depot adds exactly one
            // progress callback.
            m_Log.args.progress(m_Test.m_uBytesPerDepot, "file");
        }
        uint64_t GetBytesToDownload() const override { return m_Test.m_uBytesPerDepot; }

    private:
        LocalInstallUpdateTest& m_Test;
        CDepotLog& m_Log;
    };

    std::unique_ptr<updater::IPreparedDepot> Create(const updater::CDepotCreatorArgs& args) {
        // A per-depot countdown; a failing Create returns before the depot's log entry exists, so
        // m_Logs.count(id) stays 0 for a depot that was never prepared.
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
    // 2 to the 40th bytes free, so the space check passes unless a test lowers it.
    uint64_t m_u64Free = uint64_t(1) << 40;
    std::vector<std::chrono::milliseconds> m_Sleeps;
    std::vector<std::string> m_Syncs;
    std::vector<double> m_Percentages;
    std::vector<std::string> m_Statuses;
    std::mutex m_StatusLock;  // the progress callback may run on another thread
    std::condition_variable m_StatusChanged;
    std::string m_Printed;
};

TEST_F(LocalInstallUpdateTest, FirstInstallPrintsTheMissingRecordOncePerDepotAndVerifiesEverything) {
    std::string printed = Run(Depots({7, 8}));
    // Without a record, the missing-record line is printed once for each depot, before either
    // depot's heading.
    const std::string noRecord = "No installation record found at " + m_InstallDir + "\n";
    EXPECT_EQ(printed, noRecord + noRecord + "Checking/Installing 'Depot7' version 10\n\n\n" +
                           "Checking/Installing 'Depot8' version 20\n\n\n");
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{true});
    EXPECT_EQ(m_Logs[8].installs, std::vector<bool>{true});
    // With no record, uOldVersion is the new version, 10.
    EXPECT_EQ(m_Logs[7].args.uOldVersion, 10u);  // no record: the new version stands for the old
    EXPECT_EQ(m_Logs[7].args.publicKeyHex, "key7");
    EXPECT_EQ(m_Logs[7].args.excludeListName1, "dir7");
    // Combined percentage: 1000 of 2001 bytes, then all of them (capped at 100).
    ASSERT_EQ(m_Percentages.size(), 2u);
    EXPECT_DOUBLE_EQ(m_Percentages[0], 1000.0 / 2001.0 * 100.0);
    EXPECT_DOUBLE_EQ(m_Percentages[1], 2000.0 / 2001.0 * 100.0);

    // Afterwards the record holds the engine app id, each depot's version and name, and no marker.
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
    // The first run installs version 10; raising the current version to 11 turns the second run
    // into an upgrade from 10.
    Run(Depots({7}));
    m_Versions[7].uCurrentVersion = 11;
    std::string printed = Run(Depots({7}));
    EXPECT_EQ(printed, "Updating 'Depot7' from version 10 to version 11\n\n\n");
    EXPECT_EQ(m_Logs[7].args.uOldVersion, 10u);
    EXPECT_EQ(m_Logs[7].args.uNewVersion, 11u);
    EXPECT_EQ(m_Logs[7].dirtyAtInstall, "dirty");
    EXPECT_EQ(m_Logs[7].uVersionAtInstall, 10u);
    // m_Syncs collects entries over both runs, one per run, each the install directory.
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
    // Equal versions with no force and no marker still call Install, but with verification off.
    EXPECT_EQ(Run(Depots({7})), "Checking/Installing 'Depot7' version 10\n\n\n");
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{false});
    EXPECT_EQ(m_Logs[7].dirtyAtInstall, "");

    m_Logs.clear();
    Run(Depots({7}), 7, true);
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{true});
    EXPECT_EQ(m_Logs[7].dirtyAtInstall, "");  // forced, not dirty

    {
        common::CBlobRegistry record(RecordPath(), true, 100);
        // A marker written by hand stands in for an interrupted run; the next run verifies
        // although the versions are equal.
        record.SetStringValue("7", "DirtyInstall", "dirty");  // an interrupted run
    }
    m_Logs.clear();
    Run(Depots({7}));
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{true});
}

TEST_F(LocalInstallUpdateTest, ApplicationFiveNeverSharesADirectory) {
    // A directory that app 5 was installed into refuses app 7, and a directory that app 7 was
    // installed into refuses app 5; app 5 into its own directory again passes.
    Run(Depots({7}), 5);
    m_Logs.clear();
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7}), 7); }),
              "This game conflicts with the games already installed in that directory.\nPlease pick a new location.");
    EXPECT_TRUE(m_Logs.empty());  // nothing prepared, nothing installed
    EXPECT_NO_THROW(Run(Depots({7}), 5));

    korvotest::CTempDir other;
    // A fresh directory, so the reverse case starts without app 5's record.
    m_InstallDir = other.Path();
    Run(Depots({7}), 7);
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7}), 5); }),
              "This game conflicts with the games already installed in that directory.\nPlease pick a new location.");
}

TEST_F(LocalInstallUpdateTest, AppDirFileMovesADepot) {
    // Lines map a depot id to a folder: id 9 is not in this update, the line without '=' is passed
    // over without an error, and the CRLF ending does not end up in the folder name.
    korvotest::WriteFile(m_Dir / "appdir.txt", "9=elsewhere\r\n7=extra\r\nno equals sign\n");
    Run(Depots({7, 8}));
    EXPECT_EQ(m_Logs[7].args.folder.path, m_InstallDir + "/extra");
    // The mapped folder is created before installation.
    EXPECT_TRUE(platform::IsDirectory(m_InstallDir + "/extra"));
    EXPECT_EQ(m_Logs[8].args.folder.path, m_InstallDir);
}

// A depot's folder comes from outside (the content description's mount
// name, or appdir.txt): anything but one relative name is refused before
// anything is written, naming the depot and the folder.
TEST_F(LocalInstallUpdateTest, DepotFoldersOutsideTheInstallDirectoryAreRefusedBeforeAnythingIsWritten) {
    // The listing is taken once, before any case, and compared after each refusal.
    const std::string listing = korvotest::TreeListing(m_Dir.Path());
    struct {
        std::string mount;
        const char* why;
    } cases[] = {
        {"../outside", "the name has a '..' component"},
        {"x/../../outside", "the name has a '..' component"},
        {"..", "the name has a '..' component"},
        {"music\\..\\..\\outside", "the name has a '..' component"},
        {"/outside", "the name is an absolute path"},
        {"\\\\server\\share", "the name is an absolute path"},
        {"C:outside", "the name has a drive prefix"},
        {"music/", "the name is a directory"},
        {"a//b", "the name has an empty component"},
        {"line\nfeed", "the name has a control character"},
    };
    // Only depot 8 gets the bad mount; depot 7 is valid and still not prepared, so every depot's
    // folder is checked before any depot is prepared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount);
        std::vector<CDepotDescriptor> depots = Depots({7, 8});
        depots[1].mountName = c.mount;
        EXPECT_EQ(korvotest::MessageOf([&] { Run(depots); }),
                  "Depot 8 ('Depot8') cannot be installed: its folder '" + common::PrintableName(c.mount) +
                      "' (its mount name) is not a folder inside " + m_InstallDir + ": " + c.why);
        EXPECT_TRUE(m_Logs.empty());  // nothing prepared
        EXPECT_EQ(korvotest::TreeListing(m_Dir.Path()), listing);  // nothing written anywhere
    }

    // The same rule for appdir.txt; a depot that appdir.txt names with an
    // empty folder stays in the install directory.
    korvotest::WriteFile(m_Dir / "appdir.txt", "7=../elsewhere\n");
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7})); }),
              "Depot 7 ('Depot7') cannot be installed: its folder '../elsewhere' (from appdir.txt) is not a folder "
              "inside " + m_InstallDir + ": the name has a '..' component");
    // The refusal comes before the record is created.
    EXPECT_FALSE(platform::FileExists(RecordPath()));
    // "7=" gives an empty folder, which keeps depot 7 in the install directory; the backslash in
    // depot 8's mount becomes a slash.
    korvotest::WriteFile(m_Dir / "appdir.txt", "7=\n");
    std::vector<CDepotDescriptor> depots = Depots({7, 8});
    depots[1].mountName = "music\\sub";
    Run(depots);
    EXPECT_EQ(m_Logs[7].args.folder.path, m_InstallDir);
    EXPECT_EQ(m_Logs[8].args.folder.path, m_InstallDir + "/music/sub");
    // The installer gets the folder as decided here, the mount in its normal
    // form below the installation directory, never a path to take apart.
    EXPECT_EQ(m_Logs[8].args.folder.installDirectory, m_InstallDir);
    EXPECT_EQ(m_Logs[8].args.folder.mount, "music/sub");
    EXPECT_EQ(m_Logs[7].args.folder.mount, "");
}

// No install directory, or one that is a file, fails at once: nothing is
// prepared and nothing is written (an empty name would put the record at
// the root of the file system).
TEST_F(LocalInstallUpdateTest, AnInstallDirectoryThatIsNoFolderFailsAtOnce) {
    m_InstallDir = "";
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7})); }), "No installation folder was given");
    m_InstallDir = m_Dir / "file";
    korvotest::WriteFile(m_InstallDir, "not a folder");
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7})); }), m_InstallDir + " is not a folder");
    // CheckInstallDirectory on its own gives the same text that the update raises.
    EXPECT_EQ(korvotest::MessageOf([&] { updater::CheckInstallDirectory(m_InstallDir); }),
              m_InstallDir + " is not a folder");
    EXPECT_TRUE(m_Logs.empty());
    // The file at the install directory's name keeps its contents.
    EXPECT_EQ(korvotest::ReadFile(m_InstallDir), "not a folder");
}

// A link at the install record's name is replaced by a record of its own:
// the file it points to (another registry) is never read or written.
TEST_F(LocalInstallUpdateTest, InstallRecordIsNeverWrittenThroughALink) {
    // Skipped where symbolic links cannot be created.
    if (!korvotest::SymbolicLinksWork()) GTEST_SKIP() << "no symbolic links here";
    const std::string other = m_Dir / "Other.blob";
    {
        common::CBlobRegistry registry(other, false, 100);
        registry.SetStringValue("", "Owner", "someone else");
    }
    const std::string before = korvotest::ReadFile(other);
    // The link sits at the record's path and points at a separate registry.
    std::filesystem::create_symlink(other, RecordPath());
    Run(Depots({7}));
    // The target's bytes are unchanged and the record path is now a regular file.
    EXPECT_EQ(korvotest::ReadFile(other), before);
    EXPECT_FALSE(std::filesystem::is_symlink(RecordPath()));
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_EQ(record.GetStringValue("", "EngineAppID"), "7");
    EXPECT_FALSE(record.ValueExists("", "Owner"));

    // A directory at the name is not removed: the update fails naming it.
    std::filesystem::remove(RecordPath());
    // The directory is given content so that a removal could not go unnoticed.
    platform::CreateDirectories(RecordPath() + "/kept");
    m_Logs.clear();
    const std::string message = korvotest::MessageOf([&] { Run(Depots({7})); });
    // rfind with position 0 checks that the message starts with this prefix.
    EXPECT_EQ(message.rfind("Cannot use the install record " + RecordPath() + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("is a directory, not a file"), std::string::npos) << message;
    EXPECT_TRUE(m_Logs.empty());
    EXPECT_TRUE(platform::IsDirectory(RecordPath() + "/kept"));
}

// A second update of the same directory waits for the first (here: a holder
// of the installation's lock in this process), saying whom it waits for,
// and prepares nothing meanwhile.
TEST_F(LocalInstallUpdateTest, ASecondUpdateOfTheDirectoryWaitsForTheFirst) {
    // The fixture takes the same named lock that the update computes for the directory, so the
    // update has to wait in this process.
    platform::CNamedLock holder(updater::CInstallationLock::LockName(m_InstallDir));
    ASSERT_TRUE(holder.TryLock());
    const std::string waiting = "Waiting for another update of " + m_InstallDir + " (process " +
                                std::to_string(platform::detail::OwnProcessId()) + ") to finish";
    EXPECT_EQ(updater::CInstallationLock::WaitingText(m_InstallDir, platform::detail::OwnProcessId()), waiting);

    testing::internal::CaptureStdout();
    // The update runs on a thread because it blocks until the lock is released.
    std::thread update([&] {
        updater::UpdateLocalInstall(Depots({7}), "user", 7, "", m_InstallDir, false, false,
                                    &LocalInstallUpdateTest::OnProgress, this, m_Environment);
    });
    {
        std::unique_lock<std::mutex> lock(m_StatusLock);
        // Waits for the first status; it must be the waiting line alone, with no depot prepared
        // yet.
        m_StatusChanged.wait(lock, [&] { return !m_Statuses.empty(); });
        EXPECT_EQ(m_Statuses, std::vector<std::string>{waiting});
        EXPECT_TRUE(m_Logs.empty());
    }
    EXPECT_FALSE(platform::FileExists(RecordPath()));  // not opened while waiting
    // Releasing the lock lets the update go on; join waits for it to finish.
    holder.Unlock();
    update.join();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(waiting + "\n"), std::string::npos);
    EXPECT_EQ(m_Logs[7].installs, std::vector<bool>{true});

    // Another spelling of the same directory is the same lock.
    platform::CNamedLock same(updater::CInstallationLock::LockName(m_Dir / "game/../game"));
    ASSERT_TRUE(same.TryLock());
    EXPECT_FALSE(holder.TryLock());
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
        // Only the exact password picks the beta version: a shorter text, trailing space, other
        // case or empty text gives 10, as does a beta version of 0xFFFFFFFF.
        EXPECT_EQ(updater::ChooseDepotVersion({10, c.uBeta, "beta-password"}, c.password), c.uExpected);
    }
    m_Versions[7].uBetaVersion = 15;
    Run(Depots({7}), 7, false, "beta-password");
    EXPECT_EQ(m_Logs[7].args.uNewVersion, 15u);
}

// A depot that finds no content server in any attempt is left out; the
// others install and the update then fails naming it.
TEST_F(LocalInstallUpdateTest, DepotWithoutContentServerIsSkippedAndReported) {
    // Two creation failures use both attempts, so depot 7 is never prepared; the single sleep
    // between the attempts is the retry pause.
    m_CreateFailures[7] = 2;
    m_Environment.retryPause = std::chrono::milliseconds(5000);
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7, 8})); }),
              "Depot 7 ('Depot7') was not updated: no content server was available");
    EXPECT_EQ(m_Sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
    // A 5000 ms pause is printed as 5 seconds.
    EXPECT_NE(m_Printed.find("Retrying in 5 seconds. . .\n"), std::string::npos);
    EXPECT_EQ(m_Logs.count(7), 0u);
    EXPECT_EQ(m_Logs[8].installs, std::vector<bool>{true});
    common::CBlobRegistry record(RecordPath(), true, 100);
    // The skipped depot gets no key in the record.
    EXPECT_FALSE(record.KeyExists("7"));

    // One failure is retried after the pause and then succeeds.
    m_CreateFailures[7] = 1;
    m_Sleeps.clear();
    EXPECT_NO_THROW(Run(Depots({7})));
    EXPECT_EQ(m_Sleeps.size(), 1u);
    EXPECT_EQ(m_Logs[7].installs.size(), 1u);
}

TEST_F(LocalInstallUpdateTest, InstallationWithoutContentServerKeepsTheMarker) {
    // Install fails in both attempts, so the marker written before installation stays and no
    // version is recorded.
    m_uInstallFailures = 2;
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7})); }),
              "Depot 7 ('Depot7') was not updated: no content server was available");
    EXPECT_EQ(m_Logs[7].installs.size(), 2u);
    // The default retry pause prints as 30 seconds.
    EXPECT_EQ(updater::RetryLine(m_Environment.retryPause), "Retrying in 30 seconds. . .\n");
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_EQ(record.GetStringValue("7", "DirtyInstall"), "dirty");
    EXPECT_FALSE(record.ValueExists("7", "InstalledVersion"));  // nothing was installed
}

TEST_F(LocalInstallUpdateTest, ExpiredTicketEndsTheUpdateAtOnce) {
    // An expired ticket is not retried: the exception leaves the update at once and no pause is
    // taken.
    m_Environment.createDepot = [](const updater::CDepotCreatorArgs&) -> std::unique_ptr<updater::IPreparedDepot> {
        throw Varn::CTicketExpiredException();
    };
    EXPECT_THROW(Run(Depots({7})), Varn::CTicketExpiredException);
    EXPECT_TRUE(m_Sleeps.empty());
}

TEST_F(LocalInstallUpdateTest, NotEnoughFreeSpaceFailsBeforeAnythingIsRecorded) {
    // Depots are prepared so their byte counts are known, 1000 each, 2000 in all; one byte short
    // fails before any Install and before the engine app id is recorded.
    m_u64Free = 1999;
    EXPECT_EQ(korvotest::MessageOf([&] { Run(Depots({7, 8})); }),
              "Not enough free disk space in " + m_InstallDir + ": the update needs 2000 bytes, 1999 bytes are free");
    EXPECT_TRUE(m_Logs[7].installs.empty());
    EXPECT_TRUE(m_Logs[8].installs.empty());
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_FALSE(record.ValueExists("", "EngineAppID"));
    EXPECT_FALSE(record.KeyExists("7"));

    // Exactly enough space passes.
    m_u64Free = 2000;
    EXPECT_NO_THROW(Run(Depots({7, 8})));
}

TEST_F(LocalInstallUpdateTest, UnreadableInstallRecordIsReplaced) {
    // A file that is not a readable blob at the record path is replaced by a new record.
    korvotest::WriteFile(RecordPath(), "this is no blob");
    EXPECT_NO_THROW(Run(Depots({7})));
    common::CBlobRegistry record(RecordPath(), true, 100);
    EXPECT_EQ(record.GetStringValue("", "EngineAppID"), "7");
}

TEST_F(LocalInstallUpdateTest, RateLimitPausesTheDownload) {
    // 1000 bytes at 100 bytes per second make one pause of about 10 s through the environment's
    // sleep; the 100 ms margin allows for the time the run itself took.
    m_Environment.u64RateLimitBytesPerSecond = 100;  // 1000 bytes take 10 s
    Run(Depots({7}));
    ASSERT_EQ(m_Sleeps.size(), 1u);
    EXPECT_NEAR(double(m_Sleeps[0].count()), 10000.0, 100.0);
}

}  // namespace
