/*
 * Converts between the microsecond count and calendar fields through a table of month start days
 * for years 1 to 9999. Packing adds the day within the month and the time of day to the month's
 * first day; unpacking binary-searches the table for the month holding the day. Both check the
 * precision, and the Unix and clock conversions shift by the fixed epoch day.
 */
#include "time/CTime.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace BSL {

namespace {

constexpr const char* cSourceFile = "CTime.cpp";
constexpr int32_t ciLastYear = 9999;
// Twelve entries per year plus one end entry: 9999 * 12 + 1 = 119989.
constexpr size_t cuMonthTableSize = ciLastYear * 12 + 1;

// 1900 is not a leap year, 2000 is.
bool IsLeapYear(int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The day number on which each month of the years 1 to 9999 begins, and one
// final entry for the day after 9999-12-31. Built once, read-only after.
const std::vector<int32_t>& MonthTable() {
    static const std::vector<int32_t> table = [] {
        static const int32_t cLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        std::vector<int32_t> t;
        t.reserve(cuMonthTableSize);
        int32_t day = 0;
        for (int32_t year = 1; year <= ciLastYear; ++year) {
            for (int month = 0; month < 12; ++month) {
                t.push_back(day);
                // The count runs on across years, so each entry is an absolute day number: year 1
                // has February at 31 and March at 59.
                day += cLengths[month] + (month == 1 && IsLeapYear(year) ? 1 : 0);
            }
        }
        // The end entry bounds the last month and serves as the range limit in Unpack.
        t.push_back(day);
        return t;
    }();
    return table;
}

void CheckPrecision(uint32_t precision) {
    if (precision > CUnpackedTime::ePrecisionMicroseconds) throw CTimePrecisionInvalid(cSourceFile, __LINE__, precision);
}

}  // namespace

CTime::CTimeToPackOutOfRange::CTimeToPackOutOfRange(const char* pSourceFile, uint32_t sourceLine, int64_t microseconds)
    : CPackingException(pSourceFile, sourceLine,
                        {std::to_string(microseconds / ciMicrosecondsPerDay),
                         std::to_string(microseconds / (3600 * ciMicrosecondsPerSecond) % 24),
                         std::to_string(microseconds / (60 * ciMicrosecondsPerSecond) % 60),
                         std::to_string(microseconds / ciMicrosecondsPerSecond % 60),
                         std::to_string(microseconds / 1000 % 1000), std::to_string(microseconds % 1000)}) {}

int32_t CTime::MonthStartDay(int32_t year, uint32_t month) noexcept {
    // Year 10000, month 1 gives index 119988, the end entry; anything later falls past the table.
    if (year < 1 || month < 1 || month > 12) return -1;
    size_t index = static_cast<size_t>(year - 1) * 12 + (month - 1);
    const std::vector<int32_t>& table = MonthTable();
    return index < table.size() ? table[index] : -1;
}

CTime::CTime(const CUnpackedTime& time) {
    time.Validate();
    CheckPrecision(time.uPrecision);
    const std::vector<int32_t>& table = MonthTable();
    size_t index = static_cast<size_t>(time.iYear - 1) * 12 + (time.uMonth - 1);
    int64_t day = table[index] + static_cast<int64_t>(time.uDay) - 1;
    // The next entry is the next month's first day, so a day past the month's end is caught:
    // February 30 of year 1 gives 60, which is not below 59.
    if (day >= table[index + 1]) throw CUnpackedTime::COutOfRange(cSourceFile, __LINE__, time);
    // Day 1 at 02:00:00 gives (1 * 24 + 2) * 3600 seconds, 93600000000 microseconds.
    int64_t value = (((day * 24 + time.uHour) * 60 + time.uMinute) * 60 + time.uSecond) * ciMicrosecondsPerSecond;
    // Below the precision, sub-second fields are ignored even when set.
    if (time.uPrecision >= CUnpackedTime::ePrecisionMilliseconds) value += int64_t{time.uMillisecond} * 1000;
    if (time.uPrecision == CUnpackedTime::ePrecisionMicroseconds) value += time.uMicrosecond;
    m_iMicroseconds = value;
}

CTime CTime::Now() {
    // The clock is read to the millisecond, like the system time the stored
    // values were designed around.
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    int64_t milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    return CTime(ciUnixEpochDay * ciMicrosecondsPerDay + milliseconds * 1000);
}

int64_t CTime::ToUnixSeconds() const {
    int64_t sinceEpoch = m_iMicroseconds - ciUnixEpochDay * ciMicrosecondsPerDay;
    // Round towards minus infinity so that times before 1970 stay ordered.
    int64_t seconds = sinceEpoch / ciMicrosecondsPerSecond;
    // Division truncates toward zero: -1500000 microseconds gives -1, lowered here to -2.
    if (sinceEpoch % ciMicrosecondsPerSecond < 0) --seconds;
    return seconds;
}

CUnpackedTime CTime::Unpack(uint32_t precision) const {
    CheckPrecision(precision);
    if (m_iMicroseconds < 0) throw CTimeToPackNegative(cSourceFile, __LINE__);
    const std::vector<int32_t>& table = MonthTable();
    int64_t day = m_iMicroseconds / ciMicrosecondsPerDay;
    if (day >= table.back()) throw CTimeToPackOutOfRange(cSourceFile, __LINE__, m_iMicroseconds);
    // The last month starting on or before the day.
    auto it = std::upper_bound(table.begin(), table.end(), static_cast<int32_t>(day)) - 1;
    size_t index = static_cast<size_t>(it - table.begin());
    int64_t rest = m_iMicroseconds % ciMicrosecondsPerDay;
    CUnpackedTime time;
    time.uPrecision = precision;
    time.iYear = static_cast<int32_t>(index / 12 + 1);
    time.uMonth = static_cast<uint32_t>(index % 12 + 1);
    // Day 31 falls to index 1, giving year 1, February, day 1.
    time.uDay = static_cast<uint32_t>(day - *it + 1);
    time.uHour = static_cast<uint32_t>(rest / (3600 * ciMicrosecondsPerSecond));
    time.uMinute = static_cast<uint32_t>(rest / (60 * ciMicrosecondsPerSecond) % 60);
    time.uSecond = static_cast<uint32_t>(rest / ciMicrosecondsPerSecond % 60);
    time.uMillisecond = static_cast<uint32_t>(rest / 1000 % 1000);
    time.uMicrosecond = static_cast<uint32_t>(rest % 1000);
    return time;
}

std::string CTime::ToString(uint32_t precision) const {
    return Unpack(precision).ToString();
}

}  // namespace BSL
