// Names of files inside an installation directory, as packages, manifest files
// and the checksum record list them.
//
// One rule for every place a name is read: "\" and "/" both separate
// components; a name that is empty, absolute ("/x", "\\server\share"), has a
// drive prefix ("C:"), an empty, "." or ".." component (so also a trailing
// separator), or a control character (a byte below 0x20, or 0x7F) is refused.
// An accepted name has one normal form, its components joined with "/", so
// two names that differ only in their separators name the same file.
//
// Pure string code; thread-safe; never throws (apart from allocation).
#pragma once

#include <string>
#include <vector>

namespace common {

// Returns "" and sets normalised (and the components, when pComponents is
// given) for an accepted name; otherwise returns why the name is refused, for
// example "the name has a '..' component".
std::string NormaliseRelativeName(const std::string& name, std::string& normalised,
                                  std::vector<std::string>* pComponents = nullptr);

// The name with every byte outside printable ASCII written as \xNN, for
// messages.
std::string PrintableName(const std::string& name);

}  // namespace common
