/*
 * Tests how the shared main configuration database is found, loaded and reset. The search is
 * exercised through FindMainConfigFile, and loading and caching through GetMainConfigDatabase and
 * ResetMainConfigDatabase. The fixture keeps the environment variable and the singleton isolated,
 * so each test sets up its own files in two temporary directories. The tests cover the built-in
 * default text, search priority, directories that share the file's name, format errors that are
 * not cached, and a FIFO that is refused instead of blocking on open.
 */
#include "config/CMainConfigDatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "config/ConfigExceptions.h"
#include "config/DefaultConfigText.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

using korvotest::CChangeDir;
using korvotest::CTempDir;
using korvotest::WriteFile;

namespace {

// Each test starts with no main database, an empty current directory and no
// KORVO_CLIENT_CONFIG_FILE, and leaves things as it found them.
class MainConfigDatabase : public testing::Test {
protected:
    void SetUp() override {
        // The old value is saved before unsetting so TearDown can put back exactly what was there,
        // including the case where it was absent.
        if (const char* old = std::getenv(common::cszConfigFileEnvironmentVariable)) m_OldEnv = old;
        korvotest::UnsetEnv(common::cszConfigFileEnvironmentVariable);
        // The database is cached after the first load, so without this reset a test would see
        // whatever an earlier test loaded.
        common::ResetMainConfigDatabase();
    }
    void TearDown() override {
        common::ResetMainConfigDatabase();
        if (m_OldEnv) korvotest::SetEnv(common::cszConfigFileEnvironmentVariable, m_OldEnv->c_str());
        else korvotest::UnsetEnv(common::cszConfigFileEnvironmentVariable);
    }
    void SetEnv(const std::string& value) { korvotest::SetEnv(common::cszConfigFileEnvironmentVariable, value.c_str()); }
    std::string Value(const char* name) {
        std::string value;
        return common::GetMainConfigDatabase()->GetString(name, &value) ? value : "<none>";
    }

    CTempDir m_Cwd;
    CTempDir m_Other;
    // Declared after m_Cwd, so it is built once the directory exists and destroyed before that
    // directory is removed.
    CChangeDir m_Enter{m_Cwd.Path()};
    std::optional<std::string> m_OldEnv;
};

}  // namespace

TEST_F(MainConfigDatabase, BuiltInDefaultWhenNoFileIsFound) {
    // The variable names a file that does not exist, so no file is found; the empty GetFileName
    // marks the built-in default text.
    SetEnv(m_Other / "absent.cfg");
    auto db = common::GetMainConfigDatabase();
    EXPECT_EQ(db->GetFileName(), "");
    EXPECT_EQ(common::DefaultConfigText(),
              "ActivityLogEnable=enable\nActivityLogCreateMode=append\nActivityLogFlushMode=flush\n"
              "ActivityLogDate=enable\nActivityLogGroupCsComm=enable\nActivityLogContextCsCommConnectionPool=enable\n"
              "ActivityLogContextCsCommConnection=enable\nActivityLogContextCsCommSession=enable\n");
    EXPECT_EQ(Value("ActivityLogCreateMode"), "append");
    EXPECT_EQ(Value("ActivityLogContextCsCommSession"), "enable");
    EXPECT_EQ(db, common::GetMainConfigDatabase());  // one shared instance
}

TEST_F(MainConfigDatabase, CurrentDirectoryBeatsTheEnvironmentVariable) {
    WriteFile(m_Other / "env.cfg", "Where=env\n");
    SetEnv(m_Other / "env.cfg");
    EXPECT_EQ(Value("Where"), "env");
    EXPECT_EQ(common::GetMainConfigDatabase()->GetFileName(), m_Other / "env.cfg");

    // The file now in the current directory is not seen until ResetMainConfigDatabase runs,
    // because the loaded database is kept.
    WriteFile(m_Cwd / "Korvo.cfg", "Where=cwd\n");
    EXPECT_EQ(Value("Where"), "env");  // read once until reset
    common::ResetMainConfigDatabase();
    EXPECT_EQ(Value("Where"), "cwd");
    EXPECT_EQ(common::GetMainConfigDatabase()->GetFileName(), m_Cwd / "Korvo.cfg");
}

TEST_F(MainConfigDatabase, SearchOrder) {
    CTempDir exe;
    WriteFile(m_Other / "env.cfg", "x=1\n");
    const std::string env = m_Other / "env.cfg";
    // A null, empty or directory-valued variable yields "" rather than a path.
    EXPECT_EQ(common::FindMainConfigFile(exe.Path(), m_Cwd.Path(), nullptr), "");
    EXPECT_EQ(common::FindMainConfigFile(exe.Path(), m_Cwd.Path(), ""), "");
    EXPECT_EQ(common::FindMainConfigFile(exe.Path(), m_Cwd.Path(), m_Other.Path().c_str()), "");  // a directory
    EXPECT_EQ(common::FindMainConfigFile(exe.Path(), m_Cwd.Path(), env.c_str()), env);
    platform::CreateDirectories(m_Cwd / "Korvo.cfg");  // a directory of that name does not count
    EXPECT_EQ(common::FindMainConfigFile(exe.Path(), m_Cwd.Path(), env.c_str()), env);
    WriteFile(exe / "Korvo.cfg", "x=3\n");
    // With a regular Korvo.cfg in the executable directory, that file is chosen over the
    // variable's file.
    EXPECT_EQ(common::FindMainConfigFile(exe.Path(), m_Cwd.Path(), env.c_str()), exe / "Korvo.cfg");
    // The trailing slash is absorbed: the result equals exe / "Korvo.cfg" exactly, with no doubled
    // separator.
    EXPECT_EQ(common::FindMainConfigFile(exe.Path() + "/", m_Cwd.Path(), nullptr), exe / "Korvo.cfg");
    platform::RemoveDirectoryTree(m_Cwd / "Korvo.cfg");
    WriteFile(m_Cwd / "Korvo.cfg", "x=2\n");
    // m_Other holds no Korvo.cfg, so the executable directory yields nothing and the current
    // directory's file beats the variable.
    EXPECT_EQ(common::FindMainConfigFile(m_Other.Path(), m_Cwd.Path(), env.c_str()), m_Cwd / "Korvo.cfg");
}

TEST_F(MainConfigDatabase, FormatErrorReachesTheCallerAndTheNextCallRetries) {
    WriteFile(m_Cwd / "Korvo.cfg", "Good=1\nBad\"=2\n");
    try {
        common::GetMainConfigDatabase();
        FAIL() << "no exception";
    } catch (const common::CGetTokensException& e) {
        // The message names the file and the line, the type stays.
        EXPECT_EQ(std::string(e.what()), (m_Cwd / "Korvo.cfg") + " line 2: Missing end-quote in: Bad\"=2");
    }
    // The failed load left nothing cached, so this call reads the corrected file.
    WriteFile(m_Cwd / "Korvo.cfg", "Good=1\n");
    EXPECT_EQ(Value("Good"), "1");
}

namespace {
// A FIFO read as the configuration file would wait for a writer forever: it
// is refused at once, saying why, from any of the places the file is found.
TEST_F(MainConfigDatabase, AFifoAsTheConfigurationFileIsRefusedWithoutBlocking) {
    const std::string fifo = m_Other / "fifo.cfg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    SetEnv(fifo);
    CChangeDir cd(m_Cwd.Path());
    EXPECT_EQ(korvotest::MessageOf([] { common::GetMainConfigDatabase(); }),
              "Failed to open config file " + fifo + " (not a regular file)");
    // Constructing CConfigDatabase directly on the FIFO fails with the same message as the search
    // path does.
    EXPECT_EQ(korvotest::MessageOf([&] { common::CConfigDatabase database(fifo, true); }),
              "Failed to open config file " + fifo + " (not a regular file)");
}
}  // namespace
