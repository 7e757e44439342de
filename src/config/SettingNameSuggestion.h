// "Did you mean" for a setting name that no reader knows: the known name
// nearest to it, when it is near enough to be a slip of the keyboard.
//
// Nearness is the number of single-character edits (insert, delete, replace,
// swap of two neighbours) between the names with ASCII letters compared
// without case, so "CellID" is next to "CellId" and "Prot" to "Port". A
// suggestion is made within cuMaxSuggestionDistance edits; farther names
// are not offered, since an operator mistyping does not change more.
// Stateless and thread-safe; throws nothing but bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

inline constexpr size_t cuMaxSuggestionDistance = 2;

// The edit distance described above.
size_t SettingNameDistance(std::string_view a, std::string_view b);

// The candidate nearest to name within cuMaxSuggestionDistance edits (the
// first of the nearest in the given order), or an empty text. A candidate
// equal to name is never offered.
std::string NearestSettingName(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace common
