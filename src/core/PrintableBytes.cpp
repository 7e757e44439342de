/*
 * Copies printable ASCII as it is and writes every other byte as \x plus two hex digits, stopping
 * after uMaxShown input bytes and then appending "...".
 */
#include "core/PrintableBytes.h"

#include "core/HexText.h"

namespace common {

std::string PrintableBytes(std::string_view bytes, const CPrintableForm& form) {
    // uMaxShown counts input bytes, not output characters: with 3, "abcdef" gives "abc...", and a
    // fully escaped input grows fourfold.
    const size_t uShown = form.uMaxShown != 0 && bytes.size() > form.uMaxShown ? form.uMaxShown : bytes.size();
    std::string text;
    text.reserve(uShown);
    for (size_t i = 0; i < uShown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const bool bPrintable = c >= 0x20 && c < 0x7f && (c != '\\' || !form.bEscapeBackslash);
        if (bPrintable || (form.bKeepLineFeeds && c == '\n')) {
            text += char(c);
        } else {
            text += "\\x";
            text += HexEncode(&c, 1, form.bUpperCaseHex);
        }
    }
    if (uShown < bytes.size()) text += "...";
    return text;
}

}  // namespace common
