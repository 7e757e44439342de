// A calendar time with an explicit precision, and its ISO 8601 text form
//   YYYY-MM-DDTHH:MM:SSZ          precision 0 (seconds), 20 characters
//   YYYY-MM-DDTHH:MM:SS.mmmZ      precision 1 (milliseconds), 24 characters
//   YYYY-MM-DDTHH:MM:SS.mmmuuuZ   precision 2 (microseconds), 27 characters
// in the proleptic Gregorian calendar, years 1 to 9999.
//
// The fields are plain values; nothing is checked until the time is used.
// Validate checks each field against its range (the day against 31 only;
// packing into a CTime checks the month's length). Nothing is ever clamped or
// corrected: every bad value throws one of the exceptions below. A value
// type, free of shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "time/CException.h"

namespace BSL {

class CUnpackedTime {
public:
    enum EPrecision : uint32_t {
        ePrecisionSeconds = 0,
        ePrecisionMilliseconds = 1,
        ePrecisionMicroseconds = 2,
    };
    // Length of the longest text form.
    static constexpr size_t cuMaxTextLength = 27;

    // "CUnpackedTime exception": the base of the failures below.
    class CUnpackedTimeException : public CException {
    public:
        CUnpackedTimeException(const char* pSourceFile, uint32_t sourceLine, std::vector<std::string> arguments = {})
            : CException(pSourceFile, sourceLine, std::move(arguments)) {}
        BSL_EXCEPTION_BODY(CUnpackedTimeException, "CUnpackedTime exception")
    };
    // A field outside its range; the arguments are year, month, day, hour,
    // minute, second, millisecond and microsecond.
    class COutOfRange : public CUnpackedTimeException {
    public:
        COutOfRange(const char* pSourceFile, uint32_t sourceLine, const CUnpackedTime& time);
        BSL_EXCEPTION_BODY(COutOfRange,
                           "CUnpackedTime out of range (year %1, month %2, day %3, hour %4, minute %5, second %6, "
                           "millisecond %7, microsecond %8)")
    };
    // A text that is not a time; the arguments are the text (non-printable
    // bytes escaped, cut after 256 bytes) and the position (from 0).
    class CFromStringException : public CUnpackedTimeException {
    public:
        CFromStringException(const char* pSourceFile, uint32_t sourceLine, std::string_view text, size_t position)
            : CUnpackedTimeException(pSourceFile, sourceLine, {PrintableText(text), std::to_string(position)}) {}
        BSL_EXCEPTION_BODY(CFromStringException, "CUnpackedTime: conversion from string %1 failed at position %2")
        // The text as it appears in messages.
        static std::string PrintableText(std::string_view text);

    protected:
        CFromStringException(const char* pSourceFile, uint32_t sourceLine, std::vector<std::string> arguments)
            : CUnpackedTimeException(pSourceFile, sourceLine, std::move(arguments)) {}
    };
    // A text of a length other than 20, 24 or 27; the second argument is
    // "{20,24,27}".
    class CFromStringInvalidLength : public CFromStringException {
    public:
        CFromStringInvalidLength(const char* pSourceFile, uint32_t sourceLine, std::string_view text)
            : CFromStringException(pSourceFile, sourceLine, {PrintableText(text), "{20,24,27}"}) {}
        BSL_EXCEPTION_BODY(CFromStringInvalidLength,
                           "CUnpackedTime: conversion from string %1 failed - string has invalid length (should be %2)")
    };
    // A character that is neither the separator of its position nor a digit.
    class CFromStringInvalidCharacter : public CFromStringException {
    public:
        CFromStringInvalidCharacter(const char* pSourceFile, uint32_t sourceLine, std::string_view text,
                                    size_t position)
            : CFromStringException(pSourceFile, sourceLine, {PrintableText(text), std::to_string(position)}) {}
        BSL_EXCEPTION_BODY(CFromStringInvalidCharacter,
                           "CUnpackedTime: conversion from string %1 failed - invalid character at position %2")
    };

    // 0001-01-01T00:00:00 with precision 0.
    CUnpackedTime() = default;
    CUnpackedTime(uint32_t precision, int32_t year, uint32_t month, uint32_t day, uint32_t hour = 0,
                  uint32_t minute = 0, uint32_t second = 0, uint32_t millisecond = 0, uint32_t microsecond = 0)
        : uPrecision(precision), iYear(year), uMonth(month), uDay(day), uHour(hour), uMinute(minute),
          uSecond(second), uMillisecond(millisecond), uMicrosecond(microsecond) {}

    // Throws COutOfRange when a field is outside its range.
    void Validate() const;

    // Writes the text form (no terminator) into buffer and returns its length
    // (20, 24 or 27). Throws COutOfRange, CTimePrecisionInvalid, or
    // common::CRuntimeError when the buffer is too small for the text.
    size_t ToString(std::span<char> buffer) const;
    std::string ToString() const;

    // Reads a text form; its length selects the precision. Throws
    // CFromStringInvalidLength, CFromStringInvalidCharacter or COutOfRange.
    static CUnpackedTime FromString(std::string_view text);

    bool operator==(const CUnpackedTime&) const = default;

    uint32_t uPrecision = ePrecisionSeconds;
    int32_t iYear = 1;
    uint32_t uMonth = 1;
    uint32_t uDay = 1;
    uint32_t uHour = 0;
    uint32_t uMinute = 0;
    uint32_t uSecond = 0;
    uint32_t uMillisecond = 0;
    uint32_t uMicrosecond = 0;
};

}  // namespace BSL
