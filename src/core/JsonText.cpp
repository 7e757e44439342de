#include "core/JsonText.h"

#include <cstdint>
#include <cstdio>

namespace common {

namespace {
// Length of the valid UTF-8 sequence at p (1..4), or 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
    size_t length;
    uint32_t min;
    uint32_t code;
    if (p[0] < 0x80) return 1;
    if ((p[0] & 0xE0) == 0xC0) length = 2, min = 0x80, code = p[0] & 0x1F;
    else if ((p[0] & 0xF0) == 0xE0) length = 3, min = 0x800, code = p[0] & 0x0F;
    else if ((p[0] & 0xF8) == 0xF0) length = 4, min = 0x10000, code = p[0] & 0x07;
    else return 0;
    // A sequence cut off by the end of the string counts as invalid, so its lead byte is escaped
    // and scanning resumes at the next byte.
    if (length > left) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}
}  // namespace

std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    for (size_t i = 0; i < size;) {
        unsigned char c = p[i];
        char escape[8];
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        size_t length = Utf8SequenceLength(p + i, size - i);
        if (c < 0x20 || c == 0x7F || length == 0) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++i;
            continue;
        }
        out.append(bytes, i, length);
        i += length;
    }
    return out + "\"";
}

}  // namespace common
