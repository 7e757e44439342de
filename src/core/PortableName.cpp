/*
 * Checks one name component against the rules of a Windows file system and returns the first
 * problem as a sentence. Single-byte checks come first, then a trailing dot or space, then
 * reserved device names. DecodeUtf8 then checks validity, and the length is counted last in UTF-16
 * units, which needs the decoded code points.
 */
#include "core/PortableName.h"

#include <array>

namespace common {

namespace {

// Only ASCII letters change and other bytes pass as they are, so device names match without regard
// to case for ASCII letters only.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The device names Windows reserves in every directory.
bool IsReservedDeviceName(std::string_view component) {
    // The part before the first dot, without the spaces Windows strips
    // before it: "con .txt" is the console too.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper;
    for (char c : stem) upper += UpperAscii(c);
    static constexpr std::array<std::string_view, 6> cPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view name : cPlain)
        if (upper == name) return true;
    // A stem under four characters cannot be COM or LPT plus a port: "COM" alone passes, and so do
    // "COM0" and "COM10", whose digit part matches none of the accepted forms.
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    // COM1 to COM9, and the superscript digits one to three (UTF-8) that
    // Windows reads as the same ports.
    const std::string_view digit = std::string_view(upper).substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool DecodeUtf8(std::string_view text, std::u32string& codePoints) {
    codePoints.clear();
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t uLength = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            uLength = 1, cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            uLength = 2, cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            uLength = 3, cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            uLength = 4, cp = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails instead of reading past it.
        if (uLength > text.size() - i) return false;
        for (size_t k = 1; k < uLength; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((uLength == 3 && cp < 0x800) || (uLength == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        codePoints.push_back(cp);
        i += uLength;
    }
    return true;
}

std::string WindowsNameProblem(std::string_view component) {
    if (component.empty()) return "the name is empty";
    // Bytes of 0x80 and above pass this loop; DecodeUtf8 judges them further down.
    for (unsigned char c : component) {
        if (c < 0x20 || c == 0x7F) return "the name has a control character";
        if (std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos)
            return std::string("the name has the character '") + char(c) + "', which Windows does not allow";
    }
    if (component.back() == '.') return "the name ends in a dot, which Windows drops";
    if (component.back() == ' ') return "the name ends in a space, which Windows drops";
    if (IsReservedDeviceName(component)) return "the name is a device name on Windows";
    std::u32string codePoints;
    if (!DecodeUtf8(component, codePoints)) return "the name is not UTF-8, which Windows names are made from";
    size_t uUnits = 0;
    // Code points from U+10000 take a surrogate pair in UTF-16, so 128 of them make 256 units and
    // are refused, while 255 ASCII characters pass.
    for (char32_t cp : codePoints) uUnits += cp >= 0x10000 ? 2 : 1;
    if (uUnits > 255) return "the name is longer than the 255 characters Windows allows";
    return "";
}

}  // namespace common
