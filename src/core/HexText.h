// Hexadecimal text of bytes, two digits a byte, most significant nibble
// first, with no prefix or separators: the form of keys in configuration
// files and of digests in names and listings.
//
// HexEncode writes lower-case digits unless bUpperCase. HexDecode accepts
// either case and returns nothing for text of odd length or with any other
// character (no white space is skipped), so a caller can say what was wrong.
// Pure functions, thread-safe, throw only std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

std::string HexEncode(const uint8_t* pBytes, size_t uSize, bool bUpperCase = false);
inline std::string HexEncode(const std::vector<uint8_t>& bytes, bool bUpperCase = false) {
    return HexEncode(bytes.data(), bytes.size(), bUpperCase);
}
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace common
