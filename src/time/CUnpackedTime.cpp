/*
 * Converts a CUnpackedTime to and from its fixed-width text form and checks its field ranges.
 * ToString validates the fields first, then writes digits and separators at fixed offsets into a
 * caller's buffer; the std::string overload wraps it with a stack buffer of cuMaxTextLength.
 * FromString picks the precision from the text length, checks each character against cLayout,
 * reads the digit fields at the same offsets and validates last. A well-formed text with a field
 * out of range therefore still throws COutOfRange.
 */
#include "time/CUnpackedTime.h"

#include "core/PrintableBytes.h"

namespace BSL {

namespace {

constexpr const char* cSourceFile = "CUnpackedTime.cpp";

// The text layout: a digit wherever the template holds '0'.
constexpr char cLayout[] = "0000-00-00T00:00:00.000000Z";

// Writes exactly count digits, last digit first, padding with zeros; for example value 7 and count
// 2 give "07". Digits above count are dropped, so callers validate first.
void WriteDigits(char* p, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Assumes every character in the range is a digit; FromString checks that before calling.
uint32_t ReadDigits(std::string_view text, size_t position, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value * 10 + static_cast<uint32_t>(text[position + i] - '0');
    return value;
}

}  // namespace

// The eight arguments follow the order of the placeholders %1 to %8 of the message.
CUnpackedTime::COutOfRange::COutOfRange(const char* pSourceFile, uint32_t sourceLine, const CUnpackedTime& time)
    : CUnpackedTimeException(pSourceFile, sourceLine,
                             {std::to_string(time.iYear), std::to_string(time.uMonth), std::to_string(time.uDay),
                              std::to_string(time.uHour), std::to_string(time.uMinute), std::to_string(time.uSecond),
                              std::to_string(time.uMillisecond), std::to_string(time.uMicrosecond)}) {}

std::string CUnpackedTime::CFromStringException::PrintableText(std::string_view text) {
    // The text comes from outside: control and non-ASCII bytes are escaped
    // and a long text is cut, so that the message stays one short line.
    return common::PrintableBytes(text, {.bUpperCaseHex = true, .uMaxShown = 256});
}

void CUnpackedTime::Validate() const {
    if (iYear < 1 || iYear > 9999 || uMonth < 1 || uMonth > 12 || uDay < 1 || uDay > 31 || uHour > 23 ||
        uMinute > 59 || uSecond > 59 || uMillisecond > 999 || uMicrosecond > 999)
        throw COutOfRange(cSourceFile, __LINE__, *this);
}

size_t CUnpackedTime::ToString(std::span<char> buffer) const {
    // Validation comes first so every field fits its fixed digit count, for example a year of at
    // most 9999 in four digits.
    Validate();
    size_t length;
    switch (uPrecision) {
        // 20 is 19 characters of date and time plus "Z"; 24 adds ".mmm"; 27 adds "uuu" with no
        // separator of its own.
        case ePrecisionSeconds: length = 20; break;
        case ePrecisionMilliseconds: length = 24; break;
        case ePrecisionMicroseconds: length = 27; break;
        default: throw CTimePrecisionInvalid(cSourceFile, 122, uPrecision);
    }
    // Nothing is written when the buffer is too small.
    if (buffer.size() < length) throw common::CRuntimeError("CUnpackedTime: text buffer too small", common::cStaticText);
    char* p = buffer.data();
    WriteDigits(p, static_cast<uint32_t>(iYear), 4);
    p[4] = '-';
    WriteDigits(p + 5, uMonth, 2);
    p[7] = '-';
    WriteDigits(p + 8, uDay, 2);
    p[10] = 'T';
    WriteDigits(p + 11, uHour, 2);
    p[13] = ':';
    WriteDigits(p + 14, uMinute, 2);
    p[16] = ':';
    WriteDigits(p + 17, uSecond, 2);
    size_t pos = 19;
    if (uPrecision != ePrecisionSeconds) {
        p[pos++] = '.';
        WriteDigits(p + pos, uMillisecond, 3);
        pos += 3;
        if (uPrecision == ePrecisionMicroseconds) {
            WriteDigits(p + pos, uMicrosecond, 3);
            pos += 3;
        }
    }
    p[pos++] = 'Z';
    return pos;
}

std::string CUnpackedTime::ToString() const {
    char buffer[cuMaxTextLength];
    size_t length = ToString(std::span<char>(buffer));
    return std::string(buffer, length);
}

CUnpackedTime CUnpackedTime::FromString(std::string_view text) {
    CUnpackedTime time;
    switch (text.size()) {
        case 20: time.uPrecision = ePrecisionSeconds; break;
        case 24: time.uPrecision = ePrecisionMilliseconds; break;
        case 27: time.uPrecision = ePrecisionMicroseconds; break;
        default: throw CFromStringInvalidLength(cSourceFile, __LINE__, text);
    }
    // The layout of the shorter forms is that of the longest with the
    // fraction cut, and "Z" last.
    for (size_t i = 0; i < text.size(); ++i) {
        // For a 24-character text, index 23 is a digit in cLayout but here must be 'Z', while
        // index 19 stays '.', so the fraction sits where it does in the longest form.
        char expected = i + 1 == text.size() ? 'Z' : cLayout[i];
        char c = text[i];
        bool ok = expected == '0' ? (c >= '0' && c <= '9') : c == expected;
        if (!ok) throw CFromStringInvalidCharacter(cSourceFile, __LINE__, text, i);
    }
    time.iYear = static_cast<int32_t>(ReadDigits(text, 0, 4));
    time.uMonth = ReadDigits(text, 5, 2);
    time.uDay = ReadDigits(text, 8, 2);
    time.uHour = ReadDigits(text, 11, 2);
    time.uMinute = ReadDigits(text, 14, 2);
    time.uSecond = ReadDigits(text, 17, 2);
    // Fields a shorter form lacks keep their default of 0.
    if (time.uPrecision != ePrecisionSeconds) time.uMillisecond = ReadDigits(text, 20, 3);
    if (time.uPrecision == ePrecisionMicroseconds) time.uMicrosecond = ReadDigits(text, 23, 3);
    // The character check only ensures digits, so a month of "99" passes until here.
    time.Validate();
    return time;
}

}  // namespace BSL
