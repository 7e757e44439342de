// Every failure of the time library: its class, its message, and that bad
// input never gets further than the exception.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "time/CTime.h"
#include "time/CUnpackedTime.h"

using BSL::CTime;
using BSL::CUnpackedTime;

namespace {

// Runs f, which must throw a BSL::CException of exactly type E; returns its
// message without the source prefix, and checks the prefix names the file.
template <typename E>
std::string Failure(const std::function<void()>& f, const char* sourceFile) {
    // f must throw; if it returns normally, control falls through to the failure after the
    // handler.
    try {
        f();
    } catch (const BSL::CException& e) {
        // Comparing typeid rejects a subclass of E, which a catch clause alone would accept; the
        // full message is printed on a mismatch.
        EXPECT_EQ(typeid(e), typeid(E)) << e.what();
        std::string plain;
        // With false, Format writes only the message; what() must be that text behind a "[Source
        // file ..., line N] " prefix, with N read from the exception itself.
        e.Format(plain, false);
        EXPECT_EQ(std::string(e.what()),
                  std::string("[Source file ") + sourceFile + ", line " + std::to_string(e.GetSourceLine()) + "] " +
                      plain);
        return plain;
    }
    ADD_FAILURE() << "nothing thrown";
    return "";
}

// Only the string-parsing family is caught, so any other exception escapes and fails the test;
// "accepted" marks a text that parsed.
std::string FromStringFailure(const std::string& text) {
    try {
        CUnpackedTime::FromString(text);
    } catch (const CUnpackedTime::CUnpackedTimeException& e) {
        std::string plain;
        e.Format(plain, false);
        return plain;
    }
    return "accepted";
}

}  // namespace

TEST(TimeErrors, MalformedTextsThrowTheirException) {
    const std::string valid = "2000-02-29T23:59:59.123456Z";
    // The baseline must parse, so each later rejection comes from the change made to it; it is the
    // 27-character microsecond form, on a leap day.
    ASSERT_EQ(FromStringFailure(valid), "accepted");
    struct Case {
        std::string text;
        std::string expected;
    };
    // Accepted lengths are 20, 24 and 27 (no fraction, milliseconds, microseconds), so the 21- and
    // 25-character texts fail on length alone. Texts whose characters pass but whose values are
    // impossible fail range validation, and that message lists every field. The control byte
    // appears escaped in the expected message, not raw.
    const Case cases[] = {
        {"", "CUnpackedTime: conversion from string  failed - string has invalid length (should be {20,24,27})"},
        {"2000-02-29T23:59:59Z0",
         "CUnpackedTime: conversion from string 2000-02-29T23:59:59Z0 failed - string has invalid length (should be "
         "{20,24,27})"},
        {"2000-02-29T23:59:59.1234Z",
         "CUnpackedTime: conversion from string 2000-02-29T23:59:59.1234Z failed - string has invalid length (should be "
         "{20,24,27})"},
        {std::string("2000-02-29T23:59:5\x01Z", 20),
         "CUnpackedTime: conversion from string 2000-02-29T23:59:5\\x01Z failed - invalid character at position 18"},
        {"2000-02-29 23:59:59Z",
         "CUnpackedTime: conversion from string 2000-02-29 23:59:59Z failed - invalid character at position 10"},
        {"2000-02-29T23:59:59.123z",
         "CUnpackedTime: conversion from string 2000-02-29T23:59:59.123z failed - invalid character at position 23"},
        {"+200-02-29T23:59:59Z",
         "CUnpackedTime: conversion from string +200-02-29T23:59:59Z failed - invalid character at position 0"},
        {"0000-01-01T00:00:00Z",
         "CUnpackedTime out of range (year 0, month 1, day 1, hour 0, minute 0, second 0, millisecond 0, microsecond 0)"},
        {"2000-13-01T00:00:00Z",
         "CUnpackedTime out of range (year 2000, month 13, day 1, hour 0, minute 0, second 0, millisecond 0, "
         "microsecond 0)"},
        {"2000-01-32T24:60:60Z",
         "CUnpackedTime out of range (year 2000, month 1, day 32, hour 24, minute 60, second 60, millisecond 0, "
         "microsecond 0)"},
        {"2000-00-00T00:00:00Z",
         "CUnpackedTime out of range (year 2000, month 0, day 0, hour 0, minute 0, second 0, millisecond 0, "
         "microsecond 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FromStringFailure(c.text), c.expected);
    }
    // A wrong character anywhere is found where it is; a long text is cut
    // in the message.
    for (size_t i = 0; i < valid.size(); ++i) {
        std::string text = valid;
        // Each substitute is wrong at its spot: a digit becomes ':' (a '5' becomes 'x'), and a
        // separator becomes the digit '5'. The length stays 27, so the reported position must
        // equal i; for example, i = 4 turns "2000-" into "20005" and reports position 4.
        text[i] = text[i] == '5' ? 'x' : (text[i] >= '0' && text[i] <= '9' ? ':' : '5');
        SCOPED_TRACE(text);
        EXPECT_EQ(FromStringFailure(text), "CUnpackedTime: conversion from string " + text +
                                               " failed - invalid character at position " + std::to_string(i));
    }
    // Every character here is a digit, yet the length error is reported, so length is checked
    // before characters; the echoed text is cut to 256 characters followed by "...".
    std::string huge(100000, '9');
    EXPECT_EQ(FromStringFailure(huge), "CUnpackedTime: conversion from string " + std::string(256, '9') +
                                           "... failed - string has invalid length (should be {20,24,27})");
}

TEST(TimeErrors, EveryClassFormatsItsTemplate) {
    // Each bad precision is reported from the file whose code received it: 7 by ToString in
    // CUnpackedTime.cpp, and 3 and 4 in CTime.cpp.
    EXPECT_EQ(Failure<BSL::CTimePrecisionInvalid>([] { CUnpackedTime(7, 2000, 1, 1).ToString(); },
                                                  "CUnpackedTime.cpp"),
              "The specified time precision is invalid (7)");
    EXPECT_EQ(Failure<BSL::CTimePrecisionInvalid>([] { CTime(CUnpackedTime(3, 2000, 1, 1)); }, "CTime.cpp"),
              "The specified time precision is invalid (3)");
    EXPECT_EQ(Failure<BSL::CTimePrecisionInvalid>([] { CTime(0).Unpack(4); }, "CTime.cpp"),
              "The specified time precision is invalid (4)");
    // Millisecond 1000 is one past its range, and Validate rejects it even on the last valid day.
    EXPECT_EQ(Failure<CUnpackedTime::COutOfRange>([] { CUnpackedTime(1, 9999, 12, 31, 23, 59, 59, 1000, 0).Validate(); },
                                                  "CUnpackedTime.cpp"),
              "CUnpackedTime out of range (year 9999, month 12, day 31, hour 23, minute 59, second 59, millisecond "
              "1000, microsecond 0)");
    // The negative year is rejected by the range check in CUnpackedTime.cpp, even though CTime is
    // doing the packing.
    EXPECT_EQ(Failure<CUnpackedTime::COutOfRange>([] { CTime(CUnpackedTime(0, -5, 1, 1)); }, "CUnpackedTime.cpp"),
              "CUnpackedTime out of range (year -5, month 1, day 1, hour 0, minute 0, second 0, millisecond 0, "
              "microsecond 0)");
    EXPECT_EQ(Failure<CTime::CTimeToPackNegative>([] { CTime(-1).Unpack(); }, "CTime.cpp"),
              "CTime: time to pack is negative");
    // 3652059 days is one day past the last valid date; 3723004005 µs is 3723 s (1 h 2 min 3 s)
    // plus 4005 µs (4 ms 5 µs), as the message splits it.
    EXPECT_EQ(Failure<CTime::CTimeToPackOutOfRange>([] { CTime(3652059 * CTime::ciMicrosecondsPerDay + 3723004005).Unpack(); },
                                                    "CTime.cpp"),
              "CTime: time out of range (day from origin 3652059, hour 1, minute 2, second 3, millisecond 4, "
              "microsecond 5");
    // Only the first 41 characters, up to the day count, are compared.
    EXPECT_EQ(Failure<CTime::CTimeToPackOutOfRange>([] { CTime(INT64_MAX).ToString(); }, "CTime.cpp").substr(0, 41),
              "CTime: time out of range (day from origin");

    // The base classes have their own texts; an unknown source has no prefix.
    EXPECT_STREQ(CUnpackedTime::CUnpackedTimeException(nullptr, 0).what(), "CUnpackedTime exception");
    // A null source file gives what() with no "[Source file" prefix.
    EXPECT_STREQ(CTime::CPackingException(nullptr, 0).what(), "CTime: time packing exception");
    EXPECT_STREQ(CUnpackedTime::CFromStringException("F.cpp", 9, "abc", 2).what(),
                 "[Source file F.cpp, line 9] CUnpackedTime: conversion from string abc failed at position 2");
}

TEST(TimeErrors, PlaceholdersAndCloning) {
    const CUnpackedTime::CFromStringInvalidCharacter e("X.cpp", 3, "text", 5);
    std::string out;
    // Only %1 and %2 expand, to the text and the position; %0, %3, a lone %, "100%" and %12 stay
    // literal, while adjacent %2%1 both expand. true prepends the source prefix.
    e.Format(out, true, "%1|%2|%3|%0|%|100%|%12|%2%1");
    EXPECT_EQ(out, "[Source file X.cpp, line 3] text|5|%3|%0|%|100%|%12|5text");
    e.Format(out, false);
    EXPECT_EQ(out, "CUnpackedTime: conversion from string text failed - invalid character at position 5");

    // A worker thread carries a time failure back as its own class.
    std::unique_ptr<common::ICloneableException> clone(e.Clone());
    try {
        // Rethrow must throw the most derived class, so the base-class handler still sees
        // CFromStringInvalidCharacter with the same text.
        clone->Rethrow();
    } catch (const CUnpackedTime::CFromStringException& again) {
        EXPECT_EQ(typeid(again), typeid(CUnpackedTime::CFromStringInvalidCharacter));
        EXPECT_STREQ(again.what(), e.what());
    }
}
