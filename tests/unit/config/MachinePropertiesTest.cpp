// Where the machine passphrase's properties come from: the installation id
// and the per-user value are made once in their stores, with the stores'
// permissions, and read back after; a machine-wide store that cannot be
// written still gives every user a working, stable passphrase.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "blob/MachineRegistries.h"
#include "config/CMachineProperties.h"
#include "support/TestSupport.h"

using common::CMachineProperties;

namespace {

uint32_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string StoredString(const std::string& store, const char* key, const char* name) {
    common::CBlobRegistry registry(store, true, 1000, true);
    return registry.ValueExists(key, name) ? registry.GetStringValue(key, name) : "<absent>";
}

// Both stores in a fresh directory, named through their environment
// variables, and a machine of our own.
class MachineProperties : public ::testing::Test {
protected:
    ~MachineProperties() override { common::ResetMachineRegistriesForTests(); }

    // A new process would find the stores again.
    std::string BuildAfresh() {
        common::ResetMachineRegistriesForTests();
        return common::BuildMachinePassphrase(m_Properties);
    }

    korvotest::CTempDir m_Dir;
    const std::string m_MachineStore = m_Dir / "var/korvo/MachineRegistry.blob";
    const std::string m_UserStore = m_Dir / "home/.config/korvo/UserRegistry.blob";
    korvotest::CScopedEnv m_MachineEnv{common::cMachineRegistryVariable, m_MachineStore.c_str()};
    korvotest::CScopedEnv m_UserEnv{common::cUserRegistryVariable, m_UserStore.c_str()};
    CMachineProperties m_Properties{[] { return std::string("machine-1"); }};
};

TEST_F(MachineProperties, MadeOnceThenReadBack) {
    std::string passphrase = BuildAfresh();
    std::string id = StoredString(m_MachineStore, common::cInstallationIdKey, common::cInstallationIdValue);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
    EXPECT_EQ(StoredString(m_UserStore, common::cUserSettingsKey, common::cUserSettingsValue), "");
    EXPECT_EQ(passphrase, "machine-1" + id);
    EXPECT_EQ(BuildAfresh(), passphrase);

    // Readable by all, written by the owner; the user's own store is private.
    EXPECT_EQ(Mode(m_MachineStore), 0644u);
    EXPECT_EQ(Mode(Parent(m_MachineStore)), 0755u);
    EXPECT_EQ(Mode(m_UserStore), 0600u);
    EXPECT_EQ(Mode(Parent(m_UserStore)), 0700u);
    EXPECT_EQ(Mode(m_Dir / "home/.config"), 0700u);

    // A value already stored is used and left alone.
    common::GetCurrentUserRegistry()->SetStringValue(common::cUserSettingsKey, common::cUserSettingsValue, "kept");
    EXPECT_EQ(BuildAfresh(), "machine-1" + id + "kept");
    EXPECT_EQ(StoredString(m_UserStore, common::cUserSettingsKey, common::cUserSettingsValue), "kept");
    EXPECT_EQ(StoredString(m_MachineStore, common::cInstallationIdKey, common::cInstallationIdValue), id);
}

TEST_F(MachineProperties, MachineStoreThatCannotBeMadeCountsAsEmpty) {
    // A regular file where the store's directory would have to be: no
    // process, root included, can make the store there.
    korvotest::WriteFile(m_Dir / "file", "x");
    korvotest::CScopedEnv underFile(common::cMachineRegistryVariable, (m_Dir / "file/MachineRegistry.blob").c_str());
    EXPECT_EQ(BuildAfresh(), "machine-1");
    EXPECT_EQ(BuildAfresh(), "machine-1");
    EXPECT_EQ(common::GetLocalMachineRegistry(), nullptr);
    EXPECT_EQ(StoredString(m_UserStore, common::cUserSettingsKey, common::cUserSettingsValue), "");
}

// Another user reads the installation id root made, through a store it may
// only read, and gets the same passphrase twice; a machine-wide store that
// user cannot create counts as empty.
TEST_F(MachineProperties, AnotherUserReadsWhatRootMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const unsigned uid = 47021;
    const std::string expected = BuildAfresh();
    const std::string before = korvotest::ReadFile(m_MachineStore);
    ASSERT_EQ(::chmod(m_Dir.Path().c_str(), 0755), 0);
    const std::string home = m_Dir / "other-home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);

    int result = korvotest::RunAsUser(uid, [&] {
        korvotest::UnsetEnv("XDG_RUNTIME_DIR");
        korvotest::UnsetEnv("XDG_CACHE_HOME");
        korvotest::UnsetEnv("XDG_CONFIG_HOME");
        korvotest::SetEnv("HOME", home.c_str());
        korvotest::UnsetEnv(common::cUserRegistryVariable);
        try {
            if (BuildAfresh() != expected || BuildAfresh() != expected) return 1;
            auto pStore = common::GetLocalMachineRegistry();
            if (!pStore || !pStore->IsReadOnly()) return 2;
            if (Mode(home + "/.config/korvo/UserRegistry.blob") != 0600u) return 3;
            korvotest::SetEnv(common::cMachineRegistryVariable, (m_Dir / "var2/korvo/MachineRegistry.blob").c_str());
            if (BuildAfresh() != "machine-1" || BuildAfresh() != "machine-1") return 4;
            return 0;
        } catch (...) {
            return 5;
        }
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(korvotest::ReadFile(m_MachineStore), before);
}

}  // namespace
