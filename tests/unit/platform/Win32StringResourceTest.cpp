// String-table resources of the host program (tests/win32/TestStrings.rc is
// linked into this test program).
#include "platform/StringResource.h"

#include <gtest/gtest.h>

TEST(Win32StringResource, TextsOfThePresentBlockAndNothingElse) {
    std::u16string text = u"unchanged";
    ASSERT_TRUE(platform::ReadStringResource(nullptr, 14009, text));
    EXPECT_EQ(text, u"Host text");
    ASSERT_TRUE(platform::ReadStringResource(nullptr, 14008, text));
    EXPECT_EQ(text, u"");
    EXPECT_FALSE(platform::ReadStringResource(nullptr, 14020, text));
}
