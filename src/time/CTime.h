// A point in time as one signed 64-bit count of microseconds since
// 0001-01-01T00:00:00 (proleptic Gregorian calendar; UTC when taken from the
// system clock). Used for storage, arithmetic and comparison; CUnpackedTime
// gives its calendar fields and text form.
//
// Valid values run from 0 to the end of 9999-12-31. A value type, free of
// shared state; the month table behind packing is built once, thread-safely,
// on first use.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "time/CException.h"
#include "time/CUnpackedTime.h"

namespace BSL {

class CTime {
public:
    // "CTime: time packing exception": the base of the two below.
    class CPackingException : public CException {
    public:
        CPackingException(const char* pSourceFile, uint32_t sourceLine, std::vector<std::string> arguments = {})
            : CException(pSourceFile, sourceLine, std::move(arguments)) {}
        BSL_EXCEPTION_BODY(CPackingException, "CTime: time packing exception")
    };
    // Unpacking a negative value.
    class CTimeToPackNegative : public CPackingException {
    public:
        CTimeToPackNegative(const char* pSourceFile, uint32_t sourceLine)
            : CPackingException(pSourceFile, sourceLine) {}
        BSL_EXCEPTION_BODY(CTimeToPackNegative, "CTime: time to pack is negative")
    };
    // Unpacking a value beyond 9999-12-31; the arguments are the day from the
    // origin, hour, minute, second, millisecond and microsecond.
    class CTimeToPackOutOfRange : public CPackingException {
    public:
        CTimeToPackOutOfRange(const char* pSourceFile, uint32_t sourceLine, int64_t microseconds);
        BSL_EXCEPTION_BODY(CTimeToPackOutOfRange,
                           "CTime: time out of range (day from origin %1, hour %2, minute %3, second %4, "
                           "millisecond %5, microsecond %6")
    };

    static constexpr int64_t ciMicrosecondsPerSecond = 1000000;
    static constexpr int64_t ciMicrosecondsPerDay = 86400 * ciMicrosecondsPerSecond;
    // Days from 0001-01-01 to 1970-01-01.
    static constexpr int64_t ciUnixEpochDay = 719162;

    // 0001-01-01T00:00:00.
    constexpr CTime() = default;
    constexpr explicit CTime(int64_t microseconds) : m_iMicroseconds(microseconds) {}
    // Packs: validates the fields and the day against the month's length
    // (COutOfRange) and the precision (CTimePrecisionInvalid); sub-second
    // fields count only as far as the precision reaches.
    explicit CTime(const CUnpackedTime& time);

    // The system clock's current UTC time, to the millisecond.
    static CTime Now();
    // From seconds since 1970-01-01T00:00:00 UTC.
    static CTime FromUnixSeconds(int64_t seconds) { return CTime((seconds + ciUnixEpochDay * 86400) * ciMicrosecondsPerSecond); }
    int64_t ToUnixSeconds() const;

    // The calendar fields with the given precision (the sub-second fields
    // are always filled). Throws CTimeToPackNegative or CTimeToPackOutOfRange
    // for a value outside the calendar, CTimePrecisionInvalid for a bad
    // precision.
    CUnpackedTime Unpack(uint32_t precision = CUnpackedTime::ePrecisionMicroseconds) const;
    // The text form of Unpack(precision).
    std::string ToString(uint32_t precision = CUnpackedTime::ePrecisionSeconds) const;

    int64_t GetMicroseconds() const noexcept { return m_iMicroseconds; }

    CTime operator+(int64_t microseconds) const noexcept { return CTime(m_iMicroseconds + microseconds); }
    CTime operator-(int64_t microseconds) const noexcept { return CTime(m_iMicroseconds - microseconds); }
    int64_t operator-(CTime other) const noexcept { return m_iMicroseconds - other.m_iMicroseconds; }
    auto operator<=>(const CTime&) const = default;

    // The number of the first day of the given month (days since 0001-01-01),
    // from the month table; month 1 of year 10000 gives the day after
    // 9999-12-31. Arguments outside the table give -1.
    static int32_t MonthStartDay(int32_t year, uint32_t month) noexcept;

private:
    int64_t m_iMicroseconds = 0;
};

}  // namespace BSL
