// JSON output of the tools (korvo, korvo-netd): a string literal with every byte that JSON does not
// allow as is escaped. Bytes that are not valid UTF-8 (paths and texts from
// the library are bytes) are written as \u00XX of the byte, so the output is
// always valid JSON, though such a byte then reads back as a Latin-1 letter.
#pragma once

#include <string>

namespace common {

std::string JsonString(const std::string& bytes);

}  // namespace common
