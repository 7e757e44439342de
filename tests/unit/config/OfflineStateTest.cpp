/*
 * Tests the client's offline state and server clock skew, both stored in the client registry and
 * cached once per process. GetOfflineState reads the stored state, but a root-namespace
 * ForceOfflineMode=enable in Korvo.cfg forces state 1. SetOfflineState writes through to the
 * registry and keeps the old state when the write fails or the value is invalid. The skew is an
 * 8-byte little-endian value, and damaged skews or out-of-range states read as 0 with one
 * assertion. NewProcess resets all three singletons, so a later read reloads from disk the way a
 * newly started process would.
 */
#include "config/OfflineState.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "blob/ClientRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

using korvotest::CChangeDir;
using korvotest::CTempDir;
using korvotest::WriteFile;

namespace {

// A fresh client registry in a temporary install directory, an empty current
// directory (no Korvo.cfg) and nothing loaded. NewProcess() forgets what was
// loaded, as a process started afterwards would.
class OfflineState : public testing::Test {
protected:
    void SetUp() override {
        Save("KorvoInstallPath", m_OldInstall);
        Save(common::cszConfigFileEnvironmentVariable, m_OldConfig);
        // Points the client registry at the temporary install directory; the registry file is
        // m_Install / cClientRegistryFileName.
        korvotest::SetEnv("KorvoInstallPath", m_Install.Path().c_str());
        korvotest::UnsetEnv(common::cszConfigFileEnvironmentVariable);
        NewProcess();
        // Records the asserted expression text, so tests can check which assertion fired and that
        // none fired when none should.
        m_iListener = common::AddAssertionListener(
            [this](const char*, const char*, const char* expression, const char*, uint32_t) {
                m_Assertions.push_back(expression);
            });
    }
    void TearDown() override {
        // Removed before the environment is restored and singletons reset, so the lambda cannot
        // run once the fixture is being torn down.
        common::RemoveAssertionListener(m_iListener);
        Restore("KorvoInstallPath", m_OldInstall);
        Restore(common::cszConfigFileEnvironmentVariable, m_OldConfig);
        NewProcess();
    }
    static void NewProcess() {
        Varn::ResetOfflineStateForTests();
        common::ResetClientRegistryForTests();
        common::ResetMainConfigDatabase();
    }
    static void Save(const char* name, std::optional<std::string>& old) {
        if (const char* value = std::getenv(name)) old = value;
    }
    static void Restore(const char* name, const std::optional<std::string>& old) {
        if (old) korvotest::SetEnv(name, old->c_str());
        else korvotest::UnsetEnv(name);
    }
    void WriteConfig(const std::string& text) { WriteFile(m_Cwd / "Korvo.cfg", text); }
    std::shared_ptr<common::CBlobRegistry> Registry() { return common::GetClientRegistry(); }

    CTempDir m_Install;
    CTempDir m_Cwd;
    CChangeDir m_Enter{m_Cwd.Path()};
    std::optional<std::string> m_OldInstall;
    std::optional<std::string> m_OldConfig;
    int m_iListener = 0;
    std::vector<std::string> m_Assertions;
};

// Absolute difference in microseconds, matching ciSecond, so time checks allow one second either
// way.
int64_t MicrosecondsBetween(BSL::CTime a, BSL::CTime b) { return a > b ? a - b : b - a; }
constexpr int64_t ciSecond = BSL::CTime::ciMicrosecondsPerSecond;

}  // namespace

TEST_F(OfflineState, OnlineWhenNothingIsStoredOrConfigured) {
    EXPECT_EQ(Varn::GetOfflineState(), 0u);
    EXPECT_FALSE(Registry()->ValueExists("", Varn::cszOfflineStateValueName));  // reading writes nothing
}

TEST_F(OfflineState, ConfigurationForcesOfflineOnlyWithEnable) {
    struct Case {
        const char* config;      // Korvo.cfg text, null: no file
        std::optional<uint32_t> stored;
        uint32_t expected;
    };
    // Only the exact value "enable" forces state 1; "Enable" and "yes" leave the stored value, or
    // 0 when none is stored. A key under the "net" namespace is ignored.
    const std::vector<Case> cases = {
        {"ForceOfflineMode=enable\n", std::nullopt, 1},
        {"ForceOfflineMode=enable\n", 2, 1},
        {"ForceOfflineMode=enable\n", 0, 1},
        {"ForceOfflineMode=Enable\n", 3, 3},
        {"ForceOfflineMode=yes\n", std::nullopt, 0},
        {"net ForceOfflineMode=enable\n", 2, 2},  // only the root-namespace key counts
        {nullptr, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "no Korvo.cfg");
        NewProcess();
        if (c.config) WriteConfig(c.config);
        else std::remove((m_Cwd / "Korvo.cfg").c_str());
        // The no-throw delete is used because the value may already be absent from an earlier
        // case.
        if (c.stored) Registry()->SetNumberValue("", Varn::cszOfflineStateValueName, *c.stored);
        else Registry()->DeleteValueNoThrow("", Varn::cszOfflineStateValueName);
        EXPECT_EQ(Varn::GetOfflineState(), c.expected);
    }
}

TEST_F(OfflineState, SetWritesThroughAndANewProcessReadsIt) {
    EXPECT_EQ(Varn::GetOfflineState(), 0u);
    Varn::SetOfflineState(2);
    EXPECT_EQ(Varn::GetOfflineState(), 2u);
    EXPECT_EQ(Registry()->ReadNumberValue("", Varn::cszOfflineStateValueName), 2u);

    NewProcess();
    EXPECT_EQ(Varn::GetOfflineState(), 2u);

    NewProcess();
    WriteConfig("ForceOfflineMode=enable\n");
    EXPECT_EQ(Varn::GetOfflineState(), 1u);
    // Determined once per process: a later configuration change is not seen.
    WriteConfig("ForceOfflineMode=disable\n");
    common::ResetMainConfigDatabase();
    EXPECT_EQ(Varn::GetOfflineState(), 1u);
    EXPECT_TRUE(m_Assertions.empty());
}

TEST_F(OfflineState, FailedWriteKeepsThePreviousState) {
    Varn::SetOfflineState(2);
    // A directory in place of the registry file makes every write fail.
    const std::string file = m_Install / common::cClientRegistryFileName;
    const std::string saved = m_Install / "saved.blob";
    ASSERT_TRUE(platform::RenameFile(file, saved));
    ASSERT_TRUE(platform::CreateDirectories(file));
    EXPECT_THROW(Varn::SetOfflineState(3), common::CRuntimeError);
    EXPECT_EQ(Varn::GetOfflineState(), 2u);
    ASSERT_TRUE(platform::RemoveDirectoryTree(file));
    ASSERT_TRUE(platform::RenameFile(saved, file));
    // After the file is put back, a fresh read still gives 2, showing the failed write changed
    // nothing on disk.
    NewProcess();
    EXPECT_EQ(Varn::GetOfflineState(), 2u);
}

TEST_F(OfflineState, InvalidStatesAreRefusedAndDamagedValuesReadAsOnline) {
    Varn::SetOfflineState(3);
    // An invalid state throws and fires the "eState < eInvalidState" assertion, while the cached
    // state and the stored value both stay 3.
    EXPECT_THROW(Varn::SetOfflineState(Varn::eInvalidState), common::CRuntimeError);
    EXPECT_EQ(m_Assertions, std::vector<std::string>{"eState < eInvalidState"});
    EXPECT_EQ(Varn::GetOfflineState(), 3u);
    EXPECT_EQ(Registry()->ReadNumberValue("", Varn::cszOfflineStateValueName), 3u);

    m_Assertions.clear();
    // A stored 7 is outside the valid range, so it reads as 0 (online) and fires one assertion.
    Registry()->SetNumberValue("", Varn::cszOfflineStateValueName, 7);
    NewProcess();
    EXPECT_EQ(Varn::GetOfflineState(), 0u);
    EXPECT_EQ(m_Assertions, std::vector<std::string>{"s_eCurrentState < eInvalidState"});

    // A value of the wrong type is a registry error for the caller, and the
    // state stays undetermined until a read succeeds.
    Registry()->DeleteValue("", Varn::cszOfflineStateValueName);
    Registry()->SetStringValue("", Varn::cszOfflineStateValueName, "2");
    NewProcess();
    // A string stored where a number is expected gives a type mismatch. Nothing is cached, so
    // after the delete the next read succeeds with 0.
    EXPECT_THROW(Varn::GetOfflineState(), common::CTypeMismatchException);
    Registry()->DeleteValue("", Varn::cszOfflineStateValueName);
    EXPECT_EQ(Varn::GetOfflineState(), 0u);
}

TEST_F(OfflineState, ServerTimeFollowsTheRecordedSkew) {
    // With no stored skew, server time is the local time, and reading it stores nothing.
    EXPECT_LT(MicrosecondsBetween(Varn::GetServerTime(), BSL::CTime::Now()), ciSecond);
    EXPECT_FALSE(Registry()->ValueExists("", Varn::cszClockSkewValueName));

    // One positive skew of one hour and one negative skew of two days.
    for (int64_t iSkew : {3600 * ciSecond, -2 * 86400 * ciSecond}) {
        SCOPED_TRACE(iSkew);
        NewProcess();
        Varn::SetServerTime(BSL::CTime::Now() + iSkew);
        EXPECT_LT(MicrosecondsBetween(Varn::GetServerTime(), BSL::CTime::Now() + iSkew), ciSecond);

        auto stored = Registry()->ReadBinaryValue("", Varn::cszClockSkewValueName);
        ASSERT_EQ(stored.size(), 8u);
        // The stored value is the skew in microseconds as 8 little-endian bytes, within one second
        // of the intended skew because time passes between the calls.
        EXPECT_LT(std::llabs(static_cast<int64_t>(common::LoadLE64(stored.data())) - iSkew), ciSecond);

        NewProcess();
        // A new process reads back exactly the stored 8 bytes as the skew.
        EXPECT_EQ(Varn::GetServerClockSkew(), static_cast<int64_t>(common::LoadLE64(stored.data())));
        EXPECT_LT(MicrosecondsBetween(Varn::GetServerTime(), BSL::CTime::Now() + iSkew), ciSecond);
    }
    EXPECT_TRUE(m_Assertions.empty());
}

TEST_F(OfflineState, DamagedSkewReadsAsZero) {
    // Damaged cases: 4 bytes is too short, 9 bytes is too long, and a full 8-byte INT64_MAX is
    // also refused. Each reads as 0 with one assertion.
    const uint8_t shortValue[4] = {1, 2, 3, 4};
    uint8_t hugeValue[8];
    common::StoreLE64(hugeValue, uint64_t(INT64_MAX));
    uint8_t longValue[9] = {1};
    struct Case {
        const uint8_t* pData;
        uint32_t length;
    };
    for (const Case& c : {Case{shortValue, 4}, Case{hugeValue, 8}, Case{longValue, 9}}) {
        SCOPED_TRACE(c.length);
        Registry()->SetBinaryValue("", Varn::cszClockSkewValueName, c.pData, c.length);
        NewProcess();
        m_Assertions.clear();
        EXPECT_EQ(Varn::GetServerClockSkew(), 0);
        EXPECT_EQ(m_Assertions.size(), 1u);
    }
    // A server time of INT64_MIN is refused with an error, and the skew stays 0.
    EXPECT_THROW(Varn::SetServerTime(BSL::CTime(INT64_MIN)), common::CRuntimeError);
    EXPECT_EQ(Varn::GetServerClockSkew(), 0);
}
