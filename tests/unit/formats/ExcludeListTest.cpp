/*
 * Tests exclude-list parsing, wildcard matching and exclusion, and the depot name helpers. Case
 * tables pin the behaviour: how ParseExcludeList splits text into patterns, the pattern syntax
 * that WildcardMatch and IsWellFormedPattern accept, and how IsExcluded combines prefix and
 * wildcard tests. A last group covers turning manifest paths into local names and naming and
 * counting backup copies.
 */
#include "formats/ExcludeList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/DepotNames.h"
#include "core/CRuntimeError.h"
#include "support/TestSupport.h"

namespace {

using Strings = std::vector<std::string>;

TEST(ExcludeListTest, LinesCommentsAndTheLengthLimit) {
    using namespace std::string_literals;
    // Each case gives the text to parse and the patterns expected, in order.
    struct {
        const char* name;
        std::string text;
        bool bLowerCase;
        Strings expected;
    } const cases[] = {
        {"comment after a comma, comment lines, runs of line ends",
         "# binaries\r\nBin\\,the binaries\r\n\r\n\n*.tmp\nlast"s,
         false,
         {"Bin\\", "*.tmp", "last"}},
        {"NUL ends a line as CR and LF do", "a\0b\0\0c"s, false, {"a", "b", "c"}},
        {"lower-cased for the applications that need it", "Maps\\*.BSP,Comment"s, true, {"maps\\*.bsp"}},
        {"an empty pattern adds nothing", ",only a comment\n#,\nx"s, false, {"x"}},
        {"a line of 119 characters is used", std::string(119, 'a') + "\nb", false, {std::string(119, 'a'), "b"}},
        {"a line of 120 characters ends the list", "a\n" + std::string(120, 'b') + "\nc", false, {"a"}},
        {"empty text", "", false, {}},
    };
    // The 119- and 120-character cases fix the limit: a line of 120 characters stops parsing, so
    // the lines after it ("c") are lost rather than skipped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Varn::ParseExcludeList(c.text, c.bLowerCase), c.expected);
    }
}

TEST(ExcludeListTest, WildcardTable) {
    // cNoDot is the single character cchExcludeNoDotRun. The table shows it matching any run
    // without a dot, including an empty one, so cNoDot + ".txt" matches "readme.txt" but not
    // "a.b.txt".
    const std::string cNoDot(1, Varn::cchExcludeNoDotRun);
    struct {
        std::string pattern;
        std::string path;
        bool bMatch;
    } const cases[] = {
        {"*.*", "anything", true},
        {"*.*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "dir\\sub\\f.txt", true},
        {"dir*f.txt", "dir\\sub\\f.txt", true},
        {"*.txt", "DIR\\README.TXT", true},
        {"*.TXT", "dir\\readme.txt", true},
        {"*.txt", "readme.txt.bak", false},
        {"[abc]x", "Bx", true},
        {"[abc]x", "dx", false},
        {"[!abc]x", "dx", true},
        {"[!abc]x", "ax", false},
        {"[a-f]1", "C1", true},
        {"[a-f]1", "g1", false},
        {"[!a-f]1", "g1", true},
        {"[x0-9]", "5", true},
        {"[]a", "a", false},  // an empty set matches no character
        {"`*", "*", true},
        {"`*", "x", false},
        {"`?`[", "?[", true},
        {"[`]]", "]", true},
        {"[`!]", "!", true},
        {"!*.dll", "bin\\a.exe", true},
        {"!*.dll", "bin\\a.dll", false},
        {"bin\\!*.dll", "bin\\a.exe", true},
        {"bin\\!*.dll", "lib\\a.exe", false},
        {cNoDot + ".txt", "readme.txt", true},
        {cNoDot + ".txt", "a.b.txt", false},
        {cNoDot, "dir\\file", true},
        {cNoDot, "a.b", false},
        {cNoDot, "", true},
        // Malformed: never a match, whatever the path.
        {"[abc", "a", false},
        {"[a-]", "a", false},
        {"[a-", "a", false},
        {"abc!", "abc", false},
        {"abc`", "abc", false},
        {"[`", "`", false},
        // Many stars against a path that almost matches: memoised, quick.
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
    };
    // The table shows these rules: matching ignores ASCII case, and * crosses backslashes. Sets in
    // [] take ! and ranges, and a backtick escapes the next character. A "!" negates what follows
    // it, while the part before it must still match. A malformed pattern matches nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + "' path '" + c.path + "'");
        EXPECT_EQ(Varn::WildcardMatch(c.pattern, c.path), c.bMatch);
    }
    // Each malformed pattern in the table is also reported as malformed. A lone "!" is malformed,
    // though "!*.ext" is not.
    for (const char* malformed : {"[abc", "[a-]", "[a-", "abc!", "abc`", "[`", "!"})
        EXPECT_FALSE(Varn::IsWellFormedPattern(malformed)) << malformed;
    for (const char* fine : {"", "*.*", "[!a-z`]]", "!*.ext", "dir\\", "a`!b"})
        EXPECT_TRUE(Varn::IsWellFormedPattern(fine)) << fine;
}

TEST(ExcludeListTest, EqualPrefixOrWildcardExcludes) {
    const Strings patterns = {"maps\\", "readme", "!*.ext"};
    struct {
        const char* path;
        bool bExcluded;
    } const cases[] = {
        {"maps\\a.ext", true},                            // below a "dir\" pattern
        {"maps\\sub\\b.ext", true}, {"maps.ext", false},  // not below maps
        {"readme", true},                                 // equal
        {"readme2.ext", true},                            // prefix
        {"bin\\tool.exe", true},                          // "!*.ext": everything not ending in .ext
        {"bin\\tool.ext", false},
    };
    // A path is excluded when it equals a pattern, starts with one, or matches one as a wildcard;
    // "readme2.ext" is excluded by the prefix alone.
    for (const auto& c : cases) EXPECT_EQ(Varn::IsExcluded(c.path, patterns), c.bExcluded) << c.path;
    // With no patterns, nothing is excluded.
    EXPECT_FALSE(Varn::IsExcluded("anything", {}));
    // "maps" itself is not below "maps\", so the directory is still created.
    EXPECT_TRUE(Varn::IsExcluded("maps", {"maps"}));
    EXPECT_FALSE(Varn::IsExcluded("maps", {"maps\\"}));
}

TEST(DepotNamesTest, LocalNamesAndCopies) {
    // Backslashes become slashes and case is kept.
    EXPECT_EQ(Varn::LocalNameOfManifestPath("dir\\Sub\\f.txt"), "dir/Sub/f.txt");
    // Only ASCII letters change; byte 0xC4 passes through.
    EXPECT_EQ(Varn::LowerCaseAscii("Dir\\SUB\\F\xC4.TXT"), "dir\\sub\\f\xC4.txt");
    // Refused: the empty path, ".." components, a drive prefix, and an empty component between two
    // backslashes.
    for (const char* refused : {"", "..\\x", "a\\..\\..\\x", "C:\\x", "a\\\\b"})
        EXPECT_THROW(Varn::LocalNameOfManifestPath(refused), common::CRuntimeError) << refused;

    // Index 0 gives the plain name, and index n gives "(n + 1)".
    EXPECT_EQ(Varn::BackupCopyName("save.dat", 0), "Copy of save.dat");
    EXPECT_EQ(Varn::BackupCopyName("save.dat", 1), "Copy (2) of save.dat");
    EXPECT_EQ(Varn::BackupCopyName("save.dat", 2), "Copy (3) of save.dat");
    const Strings entries = {"save.dat",     "Copy of save.dat",     "copy (2) of SAVE.DAT",
                             "Copysave.dat", "Copy of save.dat.bak", "copy",
                             "other"};
    EXPECT_EQ(Varn::CountBackupCopies(entries, "save.dat"), 3u);
    // The file alone has no copies.
    EXPECT_EQ(Varn::CountBackupCopies({"save.dat"}, "save.dat"), 0u);
}

}  // namespace
