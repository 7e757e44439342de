#include "platform/LocalName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/PortableName.h"
#include "platform/InstallDirectory.h"
#include "platform/ReplaceFile.h"
#include "support/TestSupport.h"

using korvotest::CTempDir;
using korvotest::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr size_t cuMax = platform::cuMaxLocalNameLength;
const std::string cPart = ".korvo-part";

bool IsUtf8(const std::string& text) {
    std::u32string codePoints;
    return common::DecodeUtf8(text, codePoints);
}

// A name and its suffix fit as they are up to the limit; past it the name is
// cut (on a character), marked with a hash of the whole name, and keeps the
// suffix, so that the result fits exactly and is the same at every call.
TEST(LocalNameTest, ANameWithASuffixIsShortenedOnlyWhenItWouldNotFit) {
    EXPECT_EQ(platform::NameWithSuffix("a.txt", cPart), "a.txt.korvo-part");
    const std::string fits(cuMax - cPart.size(), 'f');
    EXPECT_EQ(platform::NameWithSuffix(fits, cPart), fits + cPart);

    // Multibyte characters count as the system counts: bytes on POSIX,
    // UTF-16 units on Windows (four bytes are two units there).
    const std::string e = "\xC3\xA9";                 // U+00E9: 2 bytes, 1 unit
    const std::string emoji = "\xF0\x9F\x98\x80";     // U+1F600: 4 bytes, 2 units
    EXPECT_EQ(platform::LocalNameLength(emoji), 2 * platform::LocalNameLength(e));
    EXPECT_EQ(platform::LocalNameLength("a" + e + emoji), 1 + 3 * platform::LocalNameLength(e));
    std::string accented;
    for (int i = 0; i < 125; ++i) accented += e;  // 250 bytes, 125 units
    std::string faces;
    for (int i = 0; i < 62; ++i) faces += emoji;  // 248 bytes, 124 units

    const std::vector<std::string> names = {
        fits + "g", std::string(cuMax, 'n'), std::string(400, 'n'), "x" + accented, "xy" + accented, faces + "abc",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        const std::string result = platform::NameWithSuffix(name, cPart);
        EXPECT_EQ(result, platform::NameWithSuffix(name, cPart));  // stable
        if (platform::LocalNameLength(name) + cPart.size() <= cuMax) {
            EXPECT_EQ(result, name + cPart);
            continue;
        }
        EXPECT_LE(platform::LocalNameLength(result), cuMax);
        EXPECT_GE(platform::LocalNameLength(result), cuMax - 3);  // at most one character short of the limit
        ASSERT_GT(result.size(), cPart.size() + 17);
        EXPECT_EQ(result.substr(result.size() - cPart.size()), cPart);
        const std::string start = result.substr(0, result.size() - cPart.size() - 17);
        EXPECT_EQ(name.compare(0, start.size(), start), 0);
        EXPECT_EQ(result[start.size()], '~');
        EXPECT_TRUE(IsUtf8(result)) << "cut inside a character";
        // A name that differs only past the cut gets a name of its own.
        EXPECT_NE(platform::NameWithSuffix(name + "2", cPart), result);
    }
}

// What a file of the installation directory holds ("<missing>" when none).
std::string Content(const platform::CInstallDirectory& install, const std::string& name) {
    int error = 0;
    std::FILE* pFile = install.OpenRegularFile(name, error);
    if (pFile == nullptr) return "<missing>";
    std::string text;
    char buffer[64];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pFile)) > 0;) text.append(buffer, n);
    std::fclose(pFile);
    return text;
}

int Write(platform::CInstallDirectory& install, const std::string& name, const std::string& text) {
    platform::CReplaceFile file;
    if (int error = file.Open(install, name); error != 0) return error;
    if (int error = file.Write(text.data(), text.size()); error != 0) return error;
    return file.Commit();
}

// Files beside a file of the longest name fit too: a replacement's
// temporary file, a name set aside, and their removal once their process
// is gone, which finds the shortened form by its suffix. (Names are reached
// through the installation directory only: a whole path this long would
// pass Windows' path limit.)
TEST(LocalNameTest, TemporaryFilesOfTheLongestNamesFit) {
    CTempDir dir;
    const std::string name(cuMax, 'L');
    platform::CInstallDirectory install;
    ASSERT_EQ(install.Open(dir.Path()), 0);
    ASSERT_EQ(Write(install, name, "old"), 0);

    platform::CReplaceFile file;
    ASSERT_EQ(file.Open(install, name), 0);
    const std::string temp = fs::path(file.TempPath()).filename().string();
    EXPECT_LE(platform::LocalNameLength(temp), cuMax);
    EXPECT_TRUE(platform::IsTemporaryName(temp)) << temp;
    ASSERT_EQ(file.Write("new", 3), 0);
    ASSERT_EQ(file.Commit(), 0);
    EXPECT_EQ(Content(install, name), "new");

    std::string aside;
    ASSERT_EQ(install.SetAside(name, aside), 0);
    EXPECT_TRUE(platform::IsTemporaryName(aside)) << aside;
    EXPECT_EQ(Content(install, aside), "new");
    ASSERT_EQ(install.Rename(aside, name), 0);

    const std::string dead =
        platform::NameWithSuffix(name, "." + std::to_string(korvotest::DeadProcessId()) + ".7.0123abcd.tmp");
    ASSERT_EQ(Write(install, dead, "left by a process that died"), 0);
    EXPECT_EQ(install.RemoveStaleTemporaries(""), 1u);
    EXPECT_EQ(Content(install, dead), "<missing>");
    EXPECT_EQ(Content(install, name), "new");
}

// A subdirectory becomes an installation directory of its own, made on the
// way where missing; what is no directory, or no name inside, is refused.
TEST(LocalNameTest, OpenSubdirectoryMakesAndOpensTheFolder) {
    CTempDir dir;
    platform::CInstallDirectory install;
    ASSERT_EQ(install.Open(dir.Path()), 0);
    platform::CInstallDirectory sub;
    ASSERT_EQ(install.OpenSubdirectory("music/ogg", sub), 0);
    EXPECT_TRUE(fs::is_directory(dir / "music/ogg"));
    EXPECT_EQ(sub.Root(), dir.Path() + "/music/ogg");
    ASSERT_EQ(sub.CreateDirectories("a"), 0);
    EXPECT_TRUE(fs::is_directory(dir / "music/ogg/a"));
    ASSERT_EQ(install.OpenSubdirectory("", sub), 0);  // the root again
    EXPECT_EQ(sub.Root(), dir.Path());

    WriteFile(dir / "file", "x");
    EXPECT_EQ(install.OpenSubdirectory("file", sub), ENOTDIR);
    EXPECT_EQ(install.OpenSubdirectory("file/below", sub), ENOTDIR);
    EXPECT_EQ(install.OpenSubdirectory("../escape", sub), EINVAL);
    EXPECT_FALSE(fs::exists(dir.Path() + "/../escape"));
}

}  // namespace
