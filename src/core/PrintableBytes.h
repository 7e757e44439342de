// Bytes from outside (a peer, a file, a user) made safe to put into a message
// or a listing: every byte that is not printable ASCII becomes "\xNN".
//
// This is the one escaper of the system; callers choose the form their output
// has always had through CPrintableForm rather than writing their own loop:
//  - bUpperCaseHex: "\x1F" rather than "\x1f";
//  - bEscapeBackslash: "\" itself becomes "\x5c", so that the text can be read
//    back without ambiguity (off where a backslash is an ordinary character
//    of a name shown to a person);
//  - bKeepLineFeeds: "\n" stays a line feed (multi-line library messages);
//  - uMaxShown: at most that many input bytes are shown, then "..." (0: all).
// Pure functions, thread-safe, throw only std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

struct CPrintableForm {
    bool bUpperCaseHex = false;
    bool bEscapeBackslash = true;
    bool bKeepLineFeeds = false;
    size_t uMaxShown = 0;
};

std::string PrintableBytes(std::string_view bytes, const CPrintableForm& form = {});
inline std::string PrintableBytes(const uint8_t* pBytes, size_t uSize, const CPrintableForm& form = {}) {
    return PrintableBytes(std::string_view(reinterpret_cast<const char*>(pBytes), uSize), form);
}

}  // namespace common
