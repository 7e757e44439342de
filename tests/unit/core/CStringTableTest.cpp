// The built-in string table and the three exceptions whose messages come from it.
#include "core/CStringTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session/TicketExceptions.h"
#include "core/Win32Error.h"
#include "support/TestSupport.h"

using common::CStringTable;

namespace {

TEST(CStringTable, KnownTextsInBothForms) {
    struct {
        uint32_t uId;
        const char* pText;
    } const cases[] = {
        {14008, "Your ticket has expired. Please log in again."},
        {14009, "You are not logged in."},
        {14020, "Pre-authentication failed."},
        // Identifiers without a text of their own in a block that has texts.
        {14000, ""},
        {14010, ""},
        {14031, ""},
    };
    CStringTable& table = CStringTable::GetInstance();
    // The resource module is cleared before the lookups.
    table.SetResourceModule(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uId);
        EXPECT_EQ(table.GetString(c.uId), c.pText);
        std::string text(c.pText);
        // The expected wide text widens each byte to one char16_t, which matches only for ASCII
        // texts like these.
        EXPECT_EQ(table.GetWideString(c.uId), std::u16string(text.begin(), text.end()));
    }
}

TEST(CStringTable, UnknownIdentifiersAreNotFound) {
    const std::string expected =
        "Failed to find string, Win32 Error 1814 \"The specified resource name cannot be found in the image file.\"";
    // Blocks are 16 identifiers wide, the same grouping as uId / 16 below. 14000 to 14031 fill
    // blocks 875 and 876, so 13999 and 14032 lie just outside them.
    for (uint32_t uId : {0u, 13999u, 14032u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(uId);
        // Cleared so that the 1814 in the message comes from the failed lookup itself.
        common::SetLastWin32Error(0);
        try {
            CStringTable::GetInstance().GetString(uId);
            ADD_FAILURE() << "no exception";
        } catch (const common::CErrorCodeException& e) {
            EXPECT_EQ(std::string(e.what()), expected);
            EXPECT_EQ(e.GetErrorKind(), common::eErrorKindWin32);
            EXPECT_EQ(e.GetErrorCode(), common::cuErrorResourceNameNotFound);
        }
        // The wide form fails with the same message.
        EXPECT_EQ(korvotest::MessageOf([&] { CStringTable::GetInstance().GetWideString(uId); }), expected);
    }
}

TEST(TicketExceptions, MessagesFromTheTableAndTheirSpareValues) {
    struct {
        std::function<void()> raise;
        uint32_t uId, uSpare;
    } const cases[] = {
        {[] { throw Varn::CTicketExpiredException(); }, 14008, 41},
        {[] { throw Varn::CNotLoggedInException(); }, 14009, 101},
        {[] { throw Varn::CPreauthenticationFailedException(); }, 14020, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uId);
        common::SetLastWin32Error(5);  // kind none: a pending error is not appended
        try {
            c.raise();
        } catch (const common::CErrorCodeException& e) {
            EXPECT_EQ(std::string(e.what()), CStringTable::GetInstance().GetString(c.uId));
            // Each type carries its own fixed spare value: 41, 101 and 110.
            EXPECT_EQ(e.GetSpare(), c.uSpare);
            EXPECT_EQ(e.GetErrorKind(), common::eErrorKindNone);
            EXPECT_EQ(e.GetErrorCode(), 0u);
            // Carried across threads as its own type.
            common::CExceptionHolder holder;
            // Stored through a base-class reference, the holder must still rethrow it with the
            // same message.
            holder.Store(e);
            EXPECT_EQ(korvotest::MessageOf([&] { holder.Rethrow(); }), e.what());
            continue;
        }
        // Reached only when raise returns without throwing.
        ADD_FAILURE() << "not a CErrorCodeException";
    }
    // The rethrown exception is caught as the derived type, not only as CErrorCodeException.
    EXPECT_THROW(
        {
            common::CExceptionHolder holder;
            holder.Store(Varn::CNotLoggedInException());
            holder.Rethrow();
        },
        Varn::CNotLoggedInException);
    common::SetLastWin32Error(0);
}

}  // namespace

// Where the host program has a string table (Windows), its texts come first:
// a block the host has replaces the built-in one; the rest stay built in.
TEST(CStringTable, TheHostProgramsBlocksComeFirst) {
    CStringTable& table = CStringTable::GetInstance();
    // The reader claims a whole block by returning true. Here 14009 / 16 = 875, so 14000 to 14015
    // take the host's texts, 14009 its own text and the rest an empty one. 14020 is in block 876
    // and stays built in, and 20000 is found in neither.
    table.SetResourceReader([](void*, uint32_t uId, std::u16string& text) {
        if (uId / 16 != 14009 / 16) return false;
        text = uId == 14009 ? u"Nicht angemeldet." : u"";
        return true;
    });
    EXPECT_EQ(table.GetString(14009), "Nicht angemeldet.");
    EXPECT_EQ(table.GetString(14008), "");
    EXPECT_EQ(table.GetString(14020), "Pre-authentication failed.");
    EXPECT_EQ(korvotest::MessageOf([&] { table.GetString(20000); }),
              "Failed to find string, Win32 Error 1814 \"The specified resource name cannot be found in the image file.\"");
    // Clearing the reader brings back the built-in texts.
    table.SetResourceReader(nullptr);
    EXPECT_EQ(table.GetString(14009), "You are not logged in.");
}
