/*
 * Checks how calendar times pack into a microsecond count from 0001-01-01 and unpack back, first
 * against a fixture file covering every year and some sample moments, then with cases written by
 * hand. Y lines give a year's January 1 day number and its February length, and S lines give a
 * text with its microsecond count, checked both ways at each precision. Further cases cover leap
 * rules, which sub-second fields each precision keeps, fixed-size buffers, the ends of the range,
 * Unix seconds and Now.
 */
#include "time/CTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "time/CUnpackedTime.h"

using BSL::CTime;
using BSL::CUnpackedTime;

namespace {

constexpr int64_t cDay = CTime::ciMicrosecondsPerDay;

// The path is resolved relative to this source file, not the working directory, so the fixture
// must exist beside the sources when the test runs.
std::string FixturePath(const char* name) {
    return (std::filesystem::path(__FILE__).parent_path() / "../../fixtures/time" / name).string();
}

}  // namespace

// Every year 1 to 9999 and a few hundred moments agree with Python's
// datetime (tests/fixtures/time/make_calendar_fixture.py).
TEST(CTime, AgreesWithAnIndependentCalendar) {
    std::ifstream in(FixturePath("calendar.txt"));
    ASSERT_TRUE(in) << FixturePath("calendar.txt");
    std::string line;
    int years = 0, samples = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "Y") {
            int32_t year = 0;
            int64_t jan1 = 0, february = 0;
            fields >> year >> jan1 >> february;
            SCOPED_TRACE(line);
            ++years;
            // January has 31 days, so for year 1, with jan1 0 and a 28-day February, March 1 is
            // day 59.
            int64_t march1 = jan1 + 31 + february;
            ASSERT_EQ(CTime::MonthStartDay(year, 1), jan1);
            ASSERT_EQ(CTime::MonthStartDay(year, 3), march1);
            ASSERT_EQ(CTime(CUnpackedTime(0, year, 1, 1)).GetMicroseconds(), jan1 * cDay);
            ASSERT_EQ(CTime(CUnpackedTime(0, year, 3, 1)).GetMicroseconds(), march1 * cDay);
            // The last microsecond of February unpacks to its last day.
            CUnpackedTime last = CTime(march1 * cDay - 1).Unpack();
            ASSERT_EQ(last, CUnpackedTime(2, year, 2, static_cast<uint32_t>(february), 23, 59, 59, 999, 999));
            if (february == 29) {
                ASSERT_EQ(CTime(CUnpackedTime(0, year, 2, 29)).GetMicroseconds(), (march1 - 1) * cDay);
            } else {
                ASSERT_THROW(CTime(CUnpackedTime(0, year, 2, 29)), CUnpackedTime::COutOfRange);
            }
        } else if (kind == "S") {
            std::string text;
            int64_t microseconds = 0;
            fields >> text >> microseconds;
            SCOPED_TRACE(line);
            ++samples;
            CUnpackedTime unpacked = CUnpackedTime::FromString(text);
            ASSERT_EQ(CTime(unpacked).GetMicroseconds(), microseconds);
            ASSERT_EQ(CTime(microseconds).ToString(2), text);
            // The shorter forms are the same text cut, and pack truncated.
            ASSERT_EQ(CTime(microseconds).ToString(0), text.substr(0, 19) + "Z");
            ASSERT_EQ(CTime(microseconds).ToString(1), text.substr(0, 23) + "Z");
            // Packing the millisecond text drops the last three digits; for example, a count
            // ending in 123456 packs as one ending in 123000.
            ASSERT_EQ(CTime(CUnpackedTime::FromString(text.substr(0, 23) + "Z")).GetMicroseconds(),
                      microseconds - microseconds % 1000);
        }
    }
    EXPECT_EQ(years, 9999);
    EXPECT_GT(samples, 400);
    // MonthStartDay gives -1 outside its range, except for January of year 10000, which marks the
    // end of 9999.
    EXPECT_EQ(CTime::MonthStartDay(10000, 1), 3652059);  // the day after 9999-12-31
    EXPECT_EQ(CTime::MonthStartDay(10000, 2), -1);
    EXPECT_EQ(CTime::MonthStartDay(0, 12), -1);
}

TEST(CTime, PacksWithThePrecisionItIsGiven) {
    EXPECT_EQ(CTime(CUnpackedTime::FromString("0001-01-01T00:00:00Z")).GetMicroseconds(), 0);
    EXPECT_EQ(CTime(CUnpackedTime::FromString("0001-01-02T00:00:00Z")).GetMicroseconds(), 86400000000);
    EXPECT_NO_THROW(CTime(CUnpackedTime(0, 2000, 2, 29)));
    EXPECT_THROW(CTime(CUnpackedTime(0, 1900, 2, 29)), CUnpackedTime::COutOfRange);
    EXPECT_THROW(CTime(CUnpackedTime(0, 2001, 2, 29)), CUnpackedTime::COutOfRange);
    EXPECT_THROW(CTime(CUnpackedTime(0, 2001, 4, 31)), CUnpackedTime::COutOfRange);

    // Precision 0 ignores milliseconds and microseconds, 1 adds 5 ms as 5000 µs, and 2 adds both,
    // for 5007.
    const int64_t second = CTime(CUnpackedTime(0, 2024, 5, 6, 7, 8, 9)).GetMicroseconds();
    CUnpackedTime t(0, 2024, 5, 6, 7, 8, 9, 5, 7);
    EXPECT_EQ(t.ToString(), "2024-05-06T07:08:09Z");
    EXPECT_EQ(CTime(t).GetMicroseconds(), second);  // sub-second fields ignored
    t.uPrecision = 1;
    EXPECT_EQ(t.ToString(), "2024-05-06T07:08:09.005Z");
    EXPECT_EQ(CTime(t).GetMicroseconds(), second + 5000);
    t.uPrecision = 2;
    EXPECT_EQ(t.ToString(), "2024-05-06T07:08:09.005007Z");
    EXPECT_EQ(CTime(t).GetMicroseconds(), second + 5007);
    EXPECT_EQ(CUnpackedTime::FromString("2024-05-06T07:08:09.005007Z"), t);

    char small[20];
    // The 20-character form fits the 20-byte buffer exactly; t is now at precision 2, whose
    // 27-character form does not fit and throws.
    EXPECT_EQ(CUnpackedTime(0, 2024, 5, 6).ToString(std::span<char>(small)), 20u);
    EXPECT_THROW(t.ToString(std::span<char>(small)), common::CRuntimeError);

    // Round trip of the extremes and arithmetic.
    const CTime last(CUnpackedTime(2, 9999, 12, 31, 23, 59, 59, 999, 999));
    // The last microsecond of 9999 is one below 3652059 days.
    EXPECT_EQ(last.GetMicroseconds() + 1, 3652059 * cDay);
    EXPECT_EQ((last + 1) - last, 1);
    EXPECT_LT(CTime(0), last);
    EXPECT_EQ(CTime::FromUnixSeconds(0).ToString(), "1970-01-01T00:00:00Z");
    // Times before 1970 give negative Unix seconds, which round-trip.
    EXPECT_EQ(CTime::FromUnixSeconds(-1).ToUnixSeconds(), -1);
}

TEST(CTime, NowIsTheSystemClockToTheMillisecond) {
    // Now is bracketed by two whole-second reads of the system clock, and it carries no
    // microseconds below the millisecond.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const CTime now = CTime::Now();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(now.ToUnixSeconds(), before);
    EXPECT_LE(now.ToUnixSeconds(), after);
    EXPECT_EQ(now.GetMicroseconds() % 1000, 0);
    EXPECT_EQ(now.Unpack().uMicrosecond, 0u);
}
