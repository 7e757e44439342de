/*
 * Tests HexDecode, which gives no value unless the text is an even number of hex digits in either
 * case, with nothing else around them. It also tests HexEncode in lower or upper case, and
 * PrintableBytes, whose CPrintableForm sets the hex case, backslash escaping, kept line feeds and
 * a cut length.
 */
#include "core/HexText.h"
#include "core/PrintableBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HexText, DecodeTable) {
    struct Case {
        const char* text;
        bool bValid;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"", true, {}},
        {"00ff7A", true, {0x00, 0xff, 0x7a}},
        {"AbCd", true, {0xab, 0xcd}},
        {"abc", false, {}},     // odd length
        {"0g", false, {}},      // not a digit
        {"0 ", false, {}},      // no white space skipped
        {" 00", false, {}},
        {"0x00", false, {}},    // no prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = common::HexDecode(c.text);
        // ASSERT ends the case before an empty optional could be dereferenced.
        ASSERT_EQ(decoded.has_value(), c.bValid);
        if (c.bValid) {
            EXPECT_EQ(*decoded, c.bytes);
        }
    }
}

TEST(HexText, EncodeRoundTripsEveryByteInBothCases) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
    // All 256 byte values are encoded, so the round trip below covers every one in both cases.
    const std::string lower = common::HexEncode(all);
    const std::string upper = common::HexEncode(all, true);
    EXPECT_EQ(lower.substr(0, 6), "000102");
    EXPECT_EQ(lower.substr(lower.size() - 4), "feff");
    EXPECT_EQ(upper.substr(upper.size() - 4), "FEFF");
    EXPECT_EQ(*common::HexDecode(lower), all);
    EXPECT_EQ(*common::HexDecode(upper), all);
}

// The forms its callers have always printed: record dumps and host listings
// (default), relative names (upper case, backslash kept), time texts (upper
// case, cut), library messages (line feeds and backslashes kept).
TEST(PrintableBytes, FormsTable) {
    // The length is given explicitly because the text holds a backslash, a line feed and control
    // and high bytes; each byte above 0x7F is escaped on its own.
    const std::string bytes = std::string("a\\b\n\x01\x7f\xc3\xa9", 8);
    struct Case {
        const char* name;
        common::CPrintableForm form;
        const char* expected;
    };
    const Case cases[] = {
        {"default", {}, "a\\x5cb\\x0a\\x01\\x7f\\xc3\\xa9"},
        {"name", {.bUpperCaseHex = true, .bEscapeBackslash = false}, "a\\b\\x0A\\x01\\x7F\\xC3\\xA9"},
        {"message", {.bEscapeBackslash = false, .bKeepLineFeeds = true}, "a\\b\n\\x01\\x7f\\xc3\\xa9"},
        {"cut", {.bUpperCaseHex = true, .uMaxShown = 3}, "a\\x5Cb..."},
        {"cut at the end exactly", {.uMaxShown = 8}, "a\\x5cb\\x0a\\x01\\x7f\\xc3\\xa9"},
    };
    // uMaxShown counts input bytes. With 3, "a", the escaped backslash and "b" are shown, then
    // "...". With 8, the whole length, nothing is cut and no "..." is added.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::PrintableBytes(bytes, c.form), c.expected);
    }
    // An empty view gives an empty string.
    EXPECT_EQ(common::PrintableBytes(std::string_view()), "");
}

}  // namespace
