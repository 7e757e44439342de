/*
 * Checks that the client registry is stored as ClientRegistry.blob in the directory named by
 * KorvoInstallPath, falls back to the library's directory when unset, and throws when that
 * directory cannot be written. CInstallPath resets the cached registry on each change and restores
 * the variable on exit.
 */
#include "blob/ClientRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "RegistryTestSupport.h"
#include "platform/ModulePath.h"
#include "support/TestSupport.h"

namespace {

// Sets or clears "KorvoInstallPath" and forgets the client registry, and puts
// both back afterwards.
class CInstallPath {
public:
    explicit CInstallPath(const char* value) {
        const char* old = std::getenv("KorvoInstallPath");
        m_bHadOld = old != nullptr;
        if (m_bHadOld) m_Old = old;
        Set(value);
    }
    ~CInstallPath() { Set(m_bHadOld ? m_Old.c_str() : nullptr); }

private:
    static void Set(const char* value) {
        if (value != nullptr) korvotest::SetEnv("KorvoInstallPath", value);
        else korvotest::UnsetEnv("KorvoInstallPath");
        // Resetting after every change makes the next GetClientRegistry read the new path instead
        // of a cached registry.
        common::ResetClientRegistryForTests();
    }
    bool m_bHadOld = false;
    std::string m_Old;
};

TEST(ClientRegistry, LivesInTheInstallPathAndIsSharedUntilDropped) {
    korvotest::CTempDir dir;
    CInstallPath path(dir.Path().c_str());
    auto registry = common::GetClientRegistry();
    EXPECT_EQ(common::GetClientRegistry(), registry);
    EXPECT_EQ(common::GetInstallDirectory(), dir.Path());
    registry->SetNumberValue("", "ClientAppVersionNum", 12);
    EXPECT_TRUE(std::filesystem::exists(dir / "ClientRegistry.blob"));

    common::ReleaseClientRegistry();
    auto again = common::GetClientRegistry();
    // After release a new registry is built, and it reads 12 back from the file.
    EXPECT_NE(again, registry);
    EXPECT_EQ(again->ReadNumberValue("", "ClientAppVersionNum"), 12u);
}

TEST(ClientRegistry, WithoutTheVariableUsesTheLibraryDirectory) {
    CInstallPath path(nullptr);
    EXPECT_EQ(common::GetInstallDirectory(), platform::ModuleDirectory());
}

TEST(ClientRegistry, AnUnwritableInstallDirectoryIsRefused) {
    korvotest::CTempDir dir;
    // A directory that does not exist cannot be written, so getting the registry throws.
    CInstallPath path((dir / "does-not-exist").c_str());
    registrytest::ExpectThrows<common::CRuntimeError>(
        [] { common::GetClientRegistry(); },
        "Unable to write to the current Korvo application folder.\nPlease move Korvo to a folder where you have write "
        "privileges.\n");
}

}  // namespace
