/*
 * Tests the library's exception types. CRuntimeError keeps static text by pointer or formats into
 * a bounded buffer. CErrorCodeException appends the thread's last Win32 error or errno, but only
 * when it has to read the code itself. CExceptionHolder stores an exception and rethrows it as its
 * own type. Assertion checks report to registered listeners and then return.
 */
#include "core/CRuntimeError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/DebugAssert.h"
#include "core/Win32Error.h"

using common::CErrorCodeException;
using common::CExceptionHolder;
using common::CRuntimeError;

TEST(CRuntimeError, StaticTextIsKeptByPointerAndSurvivesClone) {
    static const char literal[] = "literal message";
    // EXPECT_EQ on two char pointers compares the addresses, so what() must return the very array
    // passed.
    CRuntimeError e(literal, common::cStaticText);
    EXPECT_EQ(e.what(), literal);
    std::unique_ptr<common::ICloneableException> clone(e.Clone());
    // The clone is compared by content only.
    EXPECT_STREQ(clone->what(), literal);
}

TEST(CRuntimeError, FormatsAndCutsAt2047Characters) {
    EXPECT_STREQ(CRuntimeError("value %d of %s", 7, "x").what(), "value 7 of x");
    std::string longText(5000, 'a');
    // 5000 characters of formatted text come out as exactly 2047.
    EXPECT_EQ(std::strlen(CRuntimeError("%s", longText.c_str()).what()), 2047u);
}

TEST(CErrorCodeException, AppendsTheThreadErrorOnlyWhenReadFromTheThread) {
    struct Case {
        const char* name;
        uint32_t kind, code, win32Before;
        int errnoBefore;
        std::string expectedText;
        uint32_t expectedCode;
    };
    // Kind 2 reads the Win32 last error and kind 1 reads errno; kind 0 reads neither. A nonzero
    // explicit code is kept as given and adds no text. A Win32 code with no known text gets a
    // generic text built from its number.
    const Case cases[] = {
        {"win32 kind, no error set", 2, 0, 0, 0, "msg", 0},
        {"win32 kind after error 2", 2, 0, 2, 0,
         "msg, Win32 Error 2 \"The system cannot find the file specified.\"", 2},
        {"unknown win32 code", 2, 0, 99999, 0, "msg, Win32 Error 99999 \"Windows error 99999\"", 99999},
        {"errno kind after ENOENT", 1, 0, 0, ENOENT, std::string("msg, errno 2 \"") + std::strerror(ENOENT) + "\"", 2},
        {"explicit code stays plain", 1, 13, 0, ENOENT, "msg", 13},
        {"kind none", 0, 0, 5, EACCES, "msg", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both error sources are set before construction, because the constructor is where they
        // are read.
        common::SetLastWin32Error(c.win32Before);
        errno = c.errnoBefore;
        CErrorCodeException e("msg", c.kind, c.code, 0);
        EXPECT_EQ(std::string(e.what()), c.expectedText);
        EXPECT_EQ(e.GetErrorCode(), c.expectedCode);
        EXPECT_EQ(e.GetErrorKind(), c.kind);
    }
    // Cleared so that later tests start with no pending Win32 error.
    common::SetLastWin32Error(0);
}

TEST(CExceptionHolder, RethrowsTheMostDerivedTypeWithItsText) {
    CExceptionHolder holder;
    EXPECT_NO_THROW(holder.Rethrow());  // empty: nothing to raise
    common::SetLastWin32Error(5);
    // The code is read while the last error is 5; clearing it afterwards must not change the
    // stored exception.
    holder.Store(win32::CErrorException("ERROR: delete of x.dll failed"));
    common::SetLastWin32Error(0);
    try {
        holder.Rethrow();
        FAIL() << "nothing thrown";
    } catch (const win32::CErrorException& e) {
        EXPECT_STREQ(e.what(), "ERROR: delete of x.dll failed, Win32 Error 5 \"Access is denied.\"");
        EXPECT_EQ(e.GetErrorCode(), 5u);
    }
    holder.Store(CKorvoUnavailableException());
    // The same stored exception can be rethrown again, and it is also caught as CRuntimeError.
    EXPECT_THROW(holder.Rethrow(), CKorvoUnavailableException);
    try {
        holder.Rethrow();
    } catch (const CRuntimeError& e) {
        EXPECT_STREQ(e.what(), "Unable to download package file");
    }
}

TEST(DebugAssert, ReportsToListenersAndReturns) {
    int calls = 0;
    std::string seen;
    // This listener throws on every report. The test expects the check to return anyway and the
    // other listener to be called exactly once.
    int throwing = common::AddAssertionListener([](auto...) { throw 1; });
    int id = common::AddAssertionListener([&](const char* kind, const char*, const char* expr, const char* source, uint32_t line) {
        ++calls;
        seen = std::string(kind) + "|" + expr + "|" + source + "|" + std::to_string(line);
    });
    // The source and line reported are the two arguments given here, and the kind is reported as
    // "DebugAssert".
    KORVO_CHECK(1 + 1 == 3, "Thread", 391);
    // A check that holds reports nothing.
    KORVO_CHECK(true, "Thread", 392);
    common::RemoveAssertionListener(id);
    common::RemoveAssertionListener(throwing);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, "DebugAssert|1 + 1 == 3|Thread|391");
}
