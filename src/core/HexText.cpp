/*
 * Converts bytes to two hex digits each, high nibble first, and back; HexDecode fails as a whole
 * on odd length or on the first bad pair, so no partial result is ever returned.
 */
#include "core/HexText.h"

namespace common {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string HexEncode(const uint8_t* pBytes, size_t uSize, bool bUpperCase) {
    const char* pDigits = bUpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(uSize * 2);
    for (size_t i = 0; i < uSize; ++i) {
        // Example: 0x3C gives table indexes 3 and 12, so "3c", or "3C" when bUpperCase is set.
        text += pDigits[pBytes[i] >> 4];
        text += pDigits[pBytes[i] & 15];
    }
    return text;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = DigitValue(text[2 * i]);
        const int low = DigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // high is at most 15, so high << 4 | low fits a byte: "a7" gives 10 * 16 + 7 = 167.
        bytes[i] = uint8_t(high << 4 | low);
    }
    return bytes;
}

}  // namespace common
