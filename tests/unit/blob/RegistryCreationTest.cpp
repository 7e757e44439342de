// How registry files come into being and what locking leaves behind: a new
// file appears whole or not at all, a file whose creation never finished is
// made anew, a full disk is an error and never a crash, lock files go with
// their holders, and another user cannot take the lock directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "blob/CBlobRegistry.h"
#include "blob/CMultiFieldBlob.h"
#include "platform/NamedLock.h"
#include "support/SmallFileSystem.h"
#include "support/TestSupport.h"

using common::CBlobRegistry;
using korvotest::CTempDir;
using korvotest::RunAsUser;

namespace {

// Writes a value through a registry of its own and reads it back through
// another, as two runs of the updater would.
std::string RoundTrip(const std::string& file, const std::string& value) {
    {
        CBlobRegistry registry(file, false, 1000);
        registry.CreateKey("k");
        registry.SetStringValue("k", "v", value);
    }
    CBlobRegistry registry(file, false, 1000);
    return registry.GetStringValue("k", "v");
}

std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RegistryCreation, FileThatWasNeverInitialisedIsMadeAnew) {
    // What a crash or a full disk during the first creation could leave.
    const struct {
        const char* name;
        size_t size;
    } cases[] = {{"empty", 0}, {"one page of zeros", 4096}, {"1 MiB of zeros", 1u << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        korvotest::WriteFile(dir / "ClientRegistry.blob", std::string(c.size, '\0'));
        EXPECT_EQ(RoundTrip(dir / "ClientRegistry.blob", "kept"), "kept");
    }
}

TEST(RegistryCreation, DamagedFileWithDataIsNotReplaced) {
    // Zeros with one other byte are damage, not an unfinished creation: the
    // file is kept for inspection and the error names the cause.
    CTempDir dir;
    std::string bytes(4096, '\0');
    bytes[100] = 1;
    korvotest::WriteFile(dir / "r.blob", bytes);
    EXPECT_EQ(korvotest::MessageOf([&] { RoundTrip(dir / "r.blob", "x"); }),
              "Cannot open blob archive file: CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode");
    EXPECT_EQ(korvotest::ReadFile(dir / "r.blob"), bytes);
}

TEST(RegistryCreation, FolderInPlaceOfTheFileIsNamed) {
    CTempDir dir;
    std::filesystem::create_directory(dir / "r.blob");
    std::string message = korvotest::MessageOf([&] { RoundTrip(dir / "r.blob", "x"); });
    EXPECT_NE(message.find("r.blob is a directory, not a file"), std::string::npos) << message;
}

TEST(RegistryCreation, FullDiskIsAnErrorAndTheNextRunAfterSpaceIsFreedSucceeds) {
    // The registry maps its file with a 1 MiB growth area: both a disk with no
    // room at all and one with room for the new file but not for the growth
    // area must end in an exception (before, the second killed the process
    // with SIGBUS and left a file of zeros that blocked every later run).
    // Without room to grow, the file is used as it is and a change that needs
    // room fails.
    const struct {
        const char* name;
        uint64_t uLeave;
        const char* message;
    } cases[] = {
        {"no room at all", 0,
         "Cannot open blob archive file: CMultiFieldBlob(mem-mapped file): File does not exist and failed to create new file"},
        {"room for the header only", 64 * 1024, "CMultiFieldBlob: Unable to grow blob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvotest::CSmallFileSystem fs(4u << 20);
        if (!fs.Available()) GTEST_SKIP() << fs.Reason();
        fs.Fill(c.uLeave);
        const std::string file = fs / "ClientRegistry.blob";
        EXPECT_EQ(korvotest::MessageOf([&] { RoundTrip(file, "x"); }), c.message);
        // Nothing unusable is left: no file, or a complete empty one.
        for (const std::string& name : NamesIn(fs.Path())) {
            if (name == ".filler") continue;
            EXPECT_EQ(name, "ClientRegistry.blob");
            EXPECT_EQ(korvotest::ReadFile(file), std::string("\x01\x50\x0a\0\0\0\0\0\0\0", 10));
        }
        fs.Free();
        EXPECT_EQ(RoundTrip(file, "after"), "after");
        EXPECT_EQ(NamesIn(fs.Path()), std::vector<std::string>{"ClientRegistry.blob"});
    }
}

TEST(NamedLockFiles, GoWithTheirHolder) {
    std::string name = "KorvoTestLockFile_" + std::to_string(::getpid());
    platform::CNamedLock lock(name);
    ASSERT_TRUE(lock.Valid());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(lock.Lock(1000));
        EXPECT_TRUE(std::filesystem::exists(lock.Path()));
        lock.Unlock();
        EXPECT_FALSE(std::filesystem::exists(lock.Path()));
    }
}

TEST(NamedLockFiles, AnotherUserCannotTakeTheLockDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    const uid_t victim = 47011, other = 47012;
    const std::string shared = "/tmp/korvo-locks-" + std::to_string(victim);
    std::filesystem::remove_all(shared);
    CTempDir home;
    ASSERT_EQ(::chown(home.Path().c_str(), victim, victim), 0);
    // The other user creates the victim's fallback name in /tmp first.
    ASSERT_EQ(RunAsUser(other, [&] { return ::mkdir(shared.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    int result = RunAsUser(victim, [&] {
        korvotest::UnsetEnv("XDG_RUNTIME_DIR");
        korvotest::UnsetEnv("XDG_CACHE_HOME");
        korvotest::SetEnv("HOME", home.Path().c_str());
        platform::CNamedLock lock("KorvoTestVictim");
        if (!lock.Valid() || !lock.Lock(1000)) return 2;
        return lock.Path().rfind(home.Path() + "/.cache/korvo-locks/", 0) == 0 ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
    std::filesystem::remove_all(shared);
}

}  // namespace
