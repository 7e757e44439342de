// Exclude lists of a depot: which relative paths an installation leaves
// alone. Pure string code; thread-safe; nothing throws but allocation.
//
// The list is text, one pattern a line: lines end at CR, LF or NUL (runs of
// them are skipped), a line of cuMaxExcludeLineLength or more characters ends
// the list and is not used, a line starting with "#" is a comment, and a
// line's pattern is its text up to the first comma (what follows is a
// comment). A line whose pattern would be empty adds nothing.
//
// A relative path (manifest form, "\" between components) is excluded by a
// pattern when it equals the pattern, begins with it (so "dir\" covers
// everything below dir), or matches it as a wildcard pattern:
//   ?        any one character
//   *        any run of characters, separators included
//   [set]    one character of the set; "[!set]" one character outside it;
//            a set holds characters and ranges "a-z"
//   `c       the character c itself, inside and outside sets
//   !rest    matches where rest does not match
//   0x1A     any run of characters without "."
// Letter case is ignored in wildcard matching (ASCII). "*.*" matches every
// path; the empty pattern matches only the empty path. A pattern that is not
// well formed (a "[" without its "]", a range without an end, a trailing "!"
// or "`") never matches as a wildcard.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Varn {

inline constexpr size_t cuMaxExcludeLineLength = 120;
// The character that matches a run without a dot.
inline constexpr char cchExcludeNoDotRun = '\x1A';

// The patterns of an exclude list, lower-cased when bLowerCase is set.
std::vector<std::string> ParseExcludeList(const std::string& text, bool bLowerCase);

bool IsWellFormedPattern(const std::string& pattern);
// Whether the whole path matches the wildcard pattern.
bool WildcardMatch(const std::string& pattern, const std::string& path);
// Whether the first pattern that applies (equal, prefix or wildcard) exists.
bool IsExcluded(const std::string& relativePath, const std::vector<std::string>& patterns);

}  // namespace Varn
