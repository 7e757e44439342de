/*
 * Tests NormaliseRelativeName. It accepts a relative name with either separator, returns "" and
 * writes the '/'-separated form, and optionally the components; otherwise it returns the reason
 * and leaves the output untouched. PrintableName escapes the bytes of a name so that it can be
 * shown.
 */
#include "core/RelativeName.h"

#include <gtest/gtest.h>

namespace {

struct CNameCase {
    std::string name;
    std::string expected;  // the normal form, or why the name is refused
};

TEST(RelativeName, AcceptedNamesHaveOneNormalForm) {
    const std::vector<CNameCase> cases = {
        {"a.dll", "a.dll"},
        {"sub\\dir\\file.txt", "sub/dir/file.txt"},
        {"sub/dir\\file.txt", "sub/dir/file.txt"},
        {"..a/b..", "..a/b.."},  // dots inside a component are ordinary
        {"1:x", "1:x"},          // a drive is a letter
        {"ab:c", "ab:c"},             // a colon past the second byte is no drive
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // bytes above 0x7F pass
        {".hidden", ".hidden"},
    };
    for (const CNameCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string normalised;
        std::vector<std::string> components;
        // The components are optional; joined with '/' they must give the normal form.
        EXPECT_EQ(common::NormaliseRelativeName(c.name, normalised, &components), "");
        EXPECT_EQ(normalised, c.expected);
        std::string joined;
        for (const std::string& component : components) joined += (joined.empty() ? "" : "/") + component;
        EXPECT_EQ(joined, c.expected);
    }
}

TEST(RelativeName, RefusedNamesSayWhy) {
    // Line feed, carriage return, NUL, tab, DEL and 0x1F all give this one reason.
    const std::string cControl = "the name has a control character";
    const std::vector<CNameCase> cases = {
        {"", "the name is empty"},
        {"/etc/passwd", "the name is an absolute path"},
        {"\\x", "the name is an absolute path"},
        {"\\\\server\\share\\x", "the name is an absolute path"},
        {"C:x", "the name has a drive prefix"},
        {"z:\\x", "the name has a drive prefix"},
        {"dir/", "the name is a directory"},
        {"dir\\", "the name is a directory"},
        {"a//b", "the name has an empty component"},
        {"a\\/b", "the name has an empty component"},
        {".", "the name has a '.' component"},
        {"./x", "the name has a '.' component"},
        {"a/./b", "the name has a '.' component"},
        {"..", "the name has a '..' component"},
        {"a/../../x", "the name has a '..' component"},
        {"a\\..", "the name has a '..' component"},
        {"x\n/etc/passwd", cControl},
        {"x\r", cControl},
        {std::string("a\0b", 3), cControl},
        {"tab\there", cControl},
        {"del\x7f", cControl},
        {"\x1f", cControl},
    };
    for (const CNameCase& c : cases) {
        // The trace shows the name through PrintableName, so control bytes in it are escaped.
        SCOPED_TRACE(common::PrintableName(c.name));
        // The sentinel shows that a refusal leaves the output as it was.
        std::string normalised = "unchanged";
        EXPECT_EQ(common::NormaliseRelativeName(c.name, normalised), c.expected);
        EXPECT_EQ(normalised, "unchanged");
    }
}

TEST(RelativeName, PrintableNameEscapesEveryByteOutsidePrintableAscii) {
    // Seven bytes: line feed, 0x7F and 0xFF become upper-case \x escapes, while the space and the
    // letters are kept.
    EXPECT_EQ(common::PrintableName(std::string("a\nb\x7f\xff c", 7)), "a\\x0Ab\\x7F\\xFF c");
}

}  // namespace
