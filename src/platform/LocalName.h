// Which name components this system's file systems can hold. A depot is
// checked against this rule, every component of every path, before its
// installer changes anything, so that an installation never stops halfway at
// a name it cannot create.
//
// POSIX: a component of more than 255 bytes (NAME_MAX of the usual file
// systems) is refused; every other byte string is a name. Windows: the rule of
// common::WindowsNameProblem (core/PortableName.h): reserved characters,
// device names, a trailing dot or space, names that are not UTF-8, more than
// 255 UTF-16 units.
//
// The component is one name without separators; what may not appear in a
// relative name at all (empty, "..", control characters) is
// common::NormaliseRelativeName's rule. Pure string code; thread-safe; never
// throws (apart from allocation).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Why this system cannot hold the name component, or "".
std::string LocalNameProblem(std::string_view component);

}  // namespace platform
