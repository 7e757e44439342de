// The tokenizer of configuration lines.
//
// A token starts after any run of separators. A token that begins with a
// double or a single quote runs to the next occurrence of that same quote and
// excludes both quotes (so it may hold separators, and may be empty); any
// other token runs to the next separator or to the next quote character,
// whichever comes first. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Separators of keys and of the first token of a line.
inline constexpr std::string_view cKeySeparators = " =\t\r\n";
// Separators of values ("=" may appear inside a value).
inline constexpr std::string_view cValueSeparators = " \t\r\n";

// Reads the token of text that starts at or after pos. Returns false (pos at
// the end) when only separators are left; otherwise stores the token, moves
// pos past it (past the closing quote of a quoted token) and returns true.
// Throws CGetTokensException "Missing end-quote in: <text>" when a quoted
// token is not closed.
bool GetToken(std::string_view text, size_t& pos, std::string_view separators, std::string& token);

}  // namespace common
