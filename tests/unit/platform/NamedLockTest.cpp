// What a named lock tells about itself: who holds it, and, when it cannot be
// made at all, why and what to set.
#include "platform/NamedLock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "blob/CBlobRegistry.h"
#include "platform/TemporaryNames.h"
#include "support/TestSupport.h"

namespace {

TEST(NamedLock, HolderProcessIdNamesTheHolderWhileItHolds) {
    const std::string name = "KorvoTestHolder_" + std::to_string(std::random_device{}());
    platform::CNamedLock holder(name), waiter(name);
    ASSERT_TRUE(waiter.Valid());
    EXPECT_EQ(waiter.FailureText(), "");
    EXPECT_EQ(waiter.HolderProcessId(), 0u);
    ASSERT_TRUE(holder.TryLock());
    EXPECT_EQ(waiter.HolderProcessId(), platform::detail::OwnProcessId());
    EXPECT_EQ(holder.HolderProcessId(), platform::detail::OwnProcessId());
    holder.Unlock();
    EXPECT_EQ(waiter.HolderProcessId(), 0u);

    platform::CNamedLock bad("../escape");
    EXPECT_FALSE(bad.Valid());
    EXPECT_EQ(bad.FailureText(), "invalid lock name");
}

// A user without a runtime folder, whose home it cannot write, and whose
// fallback name in /tmp another user made first has no safe place for lock
// files: the lock cannot be made, and the text (also that of every registry)
// says why and what to set. Setting it helps.
TEST(NamedLock, WithoutAnyPrivateFolderTheFailureSaysWhatToSet) {
    const unsigned victim = 47021, other = 47022;
    const std::string shared = "/tmp/korvo-locks-" + std::to_string(victim);
    std::filesystem::remove_all(shared);
    korvotest::CTempDir dir;
    const std::string home = dir / "home";  // the test's own: the victim cannot write it
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms(0755));
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
    const int made = korvotest::RunAsUser(other, [&] {
        std::error_code error;
        std::filesystem::create_directory(shared, error);
        std::filesystem::permissions(shared, std::filesystem::perms(0700), error);
        return error ? 1 : 0;
    });
    if (made == 90 || made == 99) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(made, 0);

    const int result = korvotest::RunAsUser(victim, [&] {
        korvotest::UnsetEnv("XDG_RUNTIME_DIR");
        korvotest::UnsetEnv("XDG_CACHE_HOME");
        korvotest::SetEnv("HOME", home);
        platform::CNamedLock lock("KorvoTestVictim");
        if (lock.Valid()) return 2;
        const std::string& text = lock.FailureText();
        if (text.find(shared + " belongs to another user") == std::string::npos) return 3;
        if (text.find(home + "/.cache: Permission denied") == std::string::npos) return 4;
        if (text.find("set XDG_RUNTIME_DIR to a folder that only this user can write") == std::string::npos) return 5;
        const std::string message = korvotest::MessageOf([&] {
            common::CBlobRegistry registry(home + "/x.blob", false, 100);
        });
        if (message.find("Failed to create file access mutex: no private folder for the lock files (") ==
            std::string::npos)
            return 6;

        // The setting the text names gives a place again.
        const std::string runtime = "/tmp/korvo-test-runtime-" + std::to_string(victim);
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms(0700));
        korvotest::SetEnv("XDG_RUNTIME_DIR", runtime);
        platform::CNamedLock again("KorvoTestVictim");
        const bool bWorks = again.Valid() && again.TryLock();
        again.Unlock();
        std::filesystem::remove_all(runtime);
        return bWorks ? 0 : 7;
    });
    EXPECT_EQ(result, 0);
    std::filesystem::remove_all(shared);
}

}  // namespace
