/*
 * Tests WindowsNameProblem, which returns an empty string when Windows can create a name and a
 * reason otherwise, and DecodeUtf8, which reports failure on invalid UTF-8. The cases cover
 * reserved characters, a trailing dot or space, device stems with or without an extension, the
 * length counted in UTF-16 units, and bytes that are not UTF-8.
 */
#include "core/PortableName.h"

#include <gtest/gtest.h>

namespace {

struct CNameCase {
    const char* pszName;
    bool bWindowsHolds;
};

TEST(PortableName, WindowsRefusesWhatItCannotCreate) {
    const CNameCase cases[] = {
        {"readme.txt", true},
        {"Foo Bar.3pm.gz", true},
        {"\xC3\x89" "COLE.txt", true},        // UTF-8
        {"console.txt", true},                // only the whole stem is a device
        {"COM10", true},
        {"LPT0", true},
        {".hidden", true},
        {"a:b", false},
        {"q?", false},
        {"star*", false},
        {"quo\"te", false},
        {"lt<", false},
        {"gt>", false},
        {"pi|pe", false},
        {"back\\slash", false},
        {"dot.", false},
        {"space ", false},
        {"CON", false},
        {"con", false},
        {"aux.txt", false},
        {"NUL", false},
        {"COM1", false},
        {"lpt9.tar.gz", false},
        {"Con .txt", false},
        {"conin$", false},
        {"CONOUT$.log", false},
        {"COM\xC2\xB9", false},             // superscript one
        {"lpt\xC2\xB3.txt", false},
        {"COM\xC2\xB4", true},              // only one to three
        {"Foo::Bar.3pm.gz", false},
        {"caf\xE9", false},                   // Latin-1
        {"tab\there", false},
        {"", false},
    };
    for (const CNameCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Only whether a reason is given is checked here, not its wording.
        EXPECT_EQ(common::WindowsNameProblem(c.pszName).empty(), c.bWindowsHolds);
    }
    // 255 units fit and 256 do not.
    EXPECT_TRUE(common::WindowsNameProblem(std::string(255, 'a')).empty());
    EXPECT_FALSE(common::WindowsNameProblem(std::string(256, 'a')).empty());
    // 255 two-byte characters are 255 UTF-16 units; four-byte ones count two.
    std::string eAcute;
    for (int i = 0; i < 255; ++i) eAcute += "\xC3\xA9";
    EXPECT_TRUE(common::WindowsNameProblem(eAcute).empty());
    std::string emoji;
    for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
    // 128 four-byte characters make 512 bytes but 256 UTF-16 units, one over the limit. The 255
    // two-byte characters above make 510 bytes but only 255 units.
    EXPECT_FALSE(common::WindowsNameProblem(emoji).empty());
}

TEST(PortableName, DecodesOnlyValidUtf8) {
    std::u32string cps;
    EXPECT_TRUE(common::DecodeUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", cps));
    EXPECT_EQ(cps, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
    // The same output string is reused; only the result is checked after a failure, not what cps
    // holds.
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "\xFF"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(common::DecodeUtf8(bad, cps));
    }
}

}  // namespace
