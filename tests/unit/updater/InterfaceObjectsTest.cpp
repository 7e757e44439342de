/*
 * Tests how interface objects are found by version text, the lifecycle and status reporting of the
 * game updater, and how the file download object chooses among its connections. Each updater
 * object takes one update. The tests start it either through StartUpdate, aimed at a loopback port
 * that refuses connections, or through StartRun with a scripted body, then wait on the worker and
 * read the status and error text. Tests that reach for the network set two environment variables
 * and reset the client registry and main config database, then undo both at the end so later tests
 * do not inherit them.
 */
#include "updater/InterfaceObjects.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "blob/ClientRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "korvo/KorvoAPIUpdater.h"
#include "support/TestSupport.h"
#include "updater/app/CKorvoGameFileDownload.h"
#include "updater/app/CKorvoGameUpdater.h"

namespace {

// Client registry and Korvo.cfg in dir, with no config server answering:
// the cached network addresses are empty and the configured directory server
// is a closed loopback port.
void UseUnreachableNetwork(const korvotest::CTempDir& dir) {
    // The directory server lookup is pointed at port 1 on loopback, which refuses the connection,
    // so Init and StartUpdate fail with the refusal text that the tests compare.
    korvotest::WriteFile(dir / "Korvo.cfg", "GeneralDirectoryServer_FindServerIPAddrPorts=127.0.0.1:1\n");
    korvotest::SetEnv("KorvoInstallPath", dir.Path().c_str());
    korvotest::SetEnv("KORVO_CLIENT_CONFIG_FILE", (dir / "Korvo.cfg").c_str());
    // Both resets come after the variables are set, so whatever reads the registry or config next
    // sees this directory and this config file.
    common::ResetClientRegistryForTests();
    common::ResetMainConfigDatabase();
}

}  // namespace

// Matching ignores case, so differently cased texts give the very same pointer. The two interfaces
// give different pointers, and an unknown version, an empty text and a null pointer all give null.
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
    UseUnreachableNetwork(dir);

    updater::CKorvoGameUpdater updater;
    double percentage = -7.0;
    char status[260] = "untouched";
    // Before any start the status is 0 and neither out-parameter is written; the sentinel values
    // -7.0 and "untouched" prove that.
    EXPECT_EQ(updater.GetUpdateStatus(&percentage, status), 0u);
    EXPECT_EQ(percentage, -7.0);
    EXPECT_STREQ(status, "untouched");
    EXPECT_STREQ(updater.GetLastErrorText(), "Unknown");

    // No directory (it would mean the root of the file system) is refused
    // before anything starts, and the object's one update is still to come.
    EXPECT_FALSE(updater.StartUpdate(480, ""));
    // Both refusals happen at once, create no worker and keep the status at 0, so the object's
    // single start is still available afterwards.
    EXPECT_FALSE(updater.StartUpdate(480, nullptr));
    EXPECT_EQ(updater.GetWorker(), nullptr);
    EXPECT_EQ(updater.GetUpdateStatus(&percentage, status), 0u);
    EXPECT_STREQ(updater.GetLastErrorText(), "No installation folder was given");

    ASSERT_TRUE(updater.StartUpdate(480, dir.Path().c_str()));
    EXPECT_FALSE(updater.StartUpdate(480, dir.Path().c_str()));
    updater.GetWorker()->Wait();
    // State 3 follows a failure: the percentage reads 0 and the status line is emptied, whatever
    // was reported before.
    EXPECT_EQ(updater.GetUpdateStatus(&percentage, status), 3u);
    EXPECT_EQ(percentage, 0.0);
    EXPECT_STREQ(status, "");
    EXPECT_STREQ(updater.GetLastErrorText(),
                 "Failed to connect to any GeneralDirectoryServer, WinSock Error 10061 \"Connection refused\"");
    EXPECT_FALSE(updater.StartUpdate(480, dir.Path().c_str()));  // also after the end

    korvotest::UnsetEnv("KorvoInstallPath");
    korvotest::UnsetEnv("KORVO_CLIENT_CONFIG_FILE");
    common::ResetClientRegistryForTests();
    common::ResetMainConfigDatabase();
}

// A directory that is a file fails before any network work, with a text
// that names it.
TEST(KorvoGameUpdater, ADirectoryThatIsAFileFailsBeforeTheNetwork) {
    korvotest::CTempDir dir;
    UseUnreachableNetwork(dir);
    korvotest::WriteFile(dir / "file", "x");
    updater::CKorvoGameUpdater updater;
    // StartUpdate accepts the path; the folder check runs on the worker, so the failure is only
    // visible after Wait.
    ASSERT_TRUE(updater.StartUpdate(480, (dir / "file").c_str()));
    updater.GetWorker()->Wait();
    // GetUpdateStatus accepts null for both out-parameters and still returns the state.
    EXPECT_EQ(updater.GetUpdateStatus(nullptr, nullptr), 3u);
    EXPECT_EQ(std::string(updater.GetLastErrorText()), dir / "file" + " is not a folder");

    korvotest::UnsetEnv("KorvoInstallPath");
    korvotest::UnsetEnv("KORVO_CLIENT_CONFIG_FILE");
    common::ResetClientRegistryForTests();
    common::ResetMainConfigDatabase();
}

// The host's buffer holds 260 bytes: a longer status line arrives cut to 259
// characters; the percentage rises as reported and ends at 100.
TEST(KorvoGameUpdater, StatusLineIsCutTo259CharactersAndTheEndIs100) {
    // A step counter under a mutex makes a handshake: the run reports, signals step 1, then blocks
    // until the test has read the status and signals step 2, so state 1 is seen while the run is
    // still going.
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
    auto waitFor = [&](int wanted) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return step >= wanted; });
    };
    auto advance = [&] {
        std::lock_guard<std::mutex> guard(lock);
        ++step;
        changed.notify_all();
    };
    updater::CKorvoGameUpdater updater;
    ASSERT_TRUE(updater.StartRun([&](updater::UpdateProgressCallback progress, void* context) {
        // A 300-character status overflows the host's 260-byte buffer: 259 characters plus the
        // terminator arrive.
        progress(42.5, std::string(300, 'x').c_str(), context);
        advance();  // 1: reported
        waitFor(2);
    }));
    EXPECT_FALSE(updater.StartRun([](updater::UpdateProgressCallback, void*) {}));
    waitFor(1);
    double percentage = 0.0;
    char status[300];
    // The buffer is prefilled with 'y' so that a missing terminator would show up as extra
    // characters in the comparison below.
    std::memset(status, 'y', sizeof status);
    EXPECT_EQ(updater.GetUpdateStatus(&percentage, status), 1u);
    EXPECT_EQ(percentage, 42.5);
    EXPECT_EQ(std::string(status), std::string(259, 'x'));
    advance();  // 2: let the run end
    updater.GetWorker()->Wait();
    // After success the state is 2 and the percentage is 100 even though the run last reported
    // 42.5; the status and the error text are both empty.
    EXPECT_EQ(updater.GetUpdateStatus(&percentage, status), 2u);
    EXPECT_EQ(percentage, 100.0);
    EXPECT_STREQ(status, "");
    EXPECT_STREQ(updater.GetLastErrorText(), "");
}

TEST(KorvoGameUpdater, AnythingButAStandardExceptionReadsUnkown) {
    updater::CKorvoGameUpdater updater;
    // An int is thrown instead of a std::exception; the run still ends in state 3 with the
    // percentage at 0.
    ASSERT_TRUE(updater.StartRun([](updater::UpdateProgressCallback, void*) { throw 42; }));
    updater.GetWorker()->Wait();
    double percentage = -1.0;
    char status[260];
    EXPECT_EQ(updater.GetUpdateStatus(&percentage, status), 3u);
    EXPECT_EQ(percentage, 0.0);
    EXPECT_STREQ(updater.GetLastErrorText(), "Unkown");
}

namespace {
// A depot connection that holds the named files and records the downloads.
class CFakeFileSource : public updater::IDepotFileSource {
public:
    // m_Log refers to a vector owned by the test, which must outlive the fake.
    CFakeFileSource(std::vector<std::string> names, std::vector<std::string>& log) : m_Names(std::move(names)), m_Log(log) {}
    bool ReadFileFromServer(const std::string& depotPath, const std::string& localPath,
                            const std::function<void(uint32_t, uint32_t)>& progress) override {
        // The depot path "throw" raises an exception, so the test can check that its message
        // becomes the last error text.
        if (depotPath == "throw") throw std::runtime_error("broken connection");
        for (const std::string& name : m_Names)
            if (name == depotPath) {
                m_Log.push_back(name + "->" + localPath);
                // Progress is reported at 5 of 10 and at 10 of 10, which OnFileProgress turns into
                // 50 and 100.
                progress(5, 10);
                progress(10, 10);
                return true;
            }
        return false;
    }

private:
    std::vector<std::string> m_Names;
    std::vector<std::string>& m_Log;
};

// Integer percent of the byte counts, for example 5 * 100 / 10 = 50; uTotal must not be zero.
void OnFileProgress(uint32_t uSoFar, uint32_t uTotal, void* context) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(uSoFar * 100 / uTotal);
}
}  // namespace

// Without a reachable config server Init fails with the network's reason;
// DownloadFile asks the prepared connections in order.
TEST(KorvoGameFileDownload, InitFailureThenDownloadsInConnectionOrder) {
    korvotest::CTempDir dir;
    UseUnreachableNetwork(dir);

    std::vector<std::string> log;
    // The factory gives app 7 a source with a.txt and b.txt and every other app one with b.txt and
    // c.txt. Init fails before any connection is kept, so the second half adds connections by
    // hand.
    updater::CKorvoGameFileDownload download([&](uint32_t uAppId, uint32_t, const std::string&, const std::string&,
                                                 const std::string&) -> std::unique_ptr<updater::IDepotFileSource> {
        if (uAppId == 7) return std::make_unique<CFakeFileSource>(std::vector<std::string>{"a.txt", "b.txt"}, log);
        return std::make_unique<CFakeFileSource>(std::vector<std::string>{"b.txt", "c.txt"}, log);
    });
    EXPECT_STREQ(download.GetLastErrorText(), "");
    EXPECT_FALSE(download.Init(480));
    EXPECT_STREQ(download.GetLastErrorText(),
                 "Failed to connect to any GeneralDirectoryServer, WinSock Error 10061 \"Connection refused\"");
    EXPECT_EQ(download.GetConnectionCount(), 0u);
    // With no connections, every file reads as not found.
    EXPECT_FALSE(download.DownloadFile("a.txt", "x", nullptr, nullptr));
    EXPECT_STREQ(download.GetLastErrorText(), "File not found");
    EXPECT_TRUE(download.Shutdown());

    // The order of addition decides: b.txt is held by both sources, and only the first one added
    // receives the request.
    download.AddConnection(std::make_unique<CFakeFileSource>(std::vector<std::string>{"a.txt", "b.txt"}, log));
    download.AddConnection(std::make_unique<CFakeFileSource>(std::vector<std::string>{"b.txt", "c.txt"}, log));
    std::vector<uint32_t> percents;
    EXPECT_TRUE(download.DownloadFile("c.txt", "local-c", &OnFileProgress, &percents));
    EXPECT_TRUE(download.DownloadFile("b.txt", "local-b", nullptr, nullptr));
    EXPECT_EQ(log, (std::vector<std::string>{"c.txt->local-c", "b.txt->local-b"}));  // the first holder only
    EXPECT_EQ(percents, (std::vector<uint32_t>{50, 100}));
    EXPECT_FALSE(download.DownloadFile("d.txt", "local-d", nullptr, nullptr));
    EXPECT_STREQ(download.GetLastErrorText(), "File not found");
    // An exception from a source is caught; DownloadFile returns false and the exception's message
    // becomes the last error text.
    EXPECT_FALSE(download.DownloadFile("throw", "local", nullptr, nullptr));
    EXPECT_STREQ(download.GetLastErrorText(), "broken connection");
    EXPECT_TRUE(download.Shutdown());
    // Shutdown drops every added connection.
    EXPECT_EQ(download.GetConnectionCount(), 0u);

    korvotest::UnsetEnv("KorvoInstallPath");
    korvotest::UnsetEnv("KORVO_CLIENT_CONFIG_FILE");
    common::ResetClientRegistryForTests();
    common::ResetMainConfigDatabase();
}
