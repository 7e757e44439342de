// Which name components this system's file systems can hold, and the names
// of the files kept for a while beside an installed file. A depot is checked
// against this rule, every component of every path, before its installer
// changes anything, so that an installation never stops halfway at a name it
// cannot create.
//
// POSIX: a component of more than 255 bytes (NAME_MAX of the usual file
// systems) is refused; every other byte string is a name. Windows: the rule of
// common::WindowsNameProblem (core/PortableName.h): reserved characters,
// device names, a trailing dot or space, names that are not UTF-8, more than
// 255 UTF-16 units.
//
// A file beside a target - its download ("<name>.korvo-part"), a temporary
// file of CReplaceFile or one set aside ("<name>.<pid>.<n>.<random>.tmp") -
// must fit wherever the target's own name fits: NameWithSuffix shortens the
// target's part of such a name when name and suffix together would pass the
// limit, keeping the suffix, so whatever finds these files by their suffix
// finds both forms.
//
// The component is one name without separators; what may not appear in a
// relative name at all (empty, "..", control characters) is
// common::NormaliseRelativeName's rule. Pure string code; thread-safe; never
// throws (apart from allocation).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The longest component this system's file systems hold, in the units
// LocalNameLength counts.
inline constexpr size_t cuMaxLocalNameLength = 255;

// Why this system cannot hold the name component, or "".
std::string LocalNameProblem(std::string_view component);

// The length of a component as the limit counts it: bytes on POSIX, UTF-16
// units on Windows (a UTF-8 sequence of four bytes is two units, a shorter
// one is one).
size_t LocalNameLength(std::string_view component);

// The name of a file kept beside the file name: name + suffix when that is
// at most cuMaxLocalNameLength long, else "<start of name>~<16 hex digits>"
// + suffix, the digits a hash (64-bit FNV-1a) of the whole name and the
// start cut before a UTF-8 character so that the whole just fits. The same
// name and suffix always give the same name, so a later run finds the file
// again; two names that share their start meet only when their hashes do
// (one chance in 2^64). suffix must be far shorter than the limit (the
// longest in use is a temporary suffix of under 40 bytes).
std::string NameWithSuffix(std::string_view name, std::string_view suffix);

inline constexpr const char* cszPartSuffix = ".korvo-part";

// The download file of the file name ("/" between components): beside it,
// its last component with cszPartSuffix, shortened as
// NameWithSuffix shortens it when that would not fit; always the
// same for the same name. Also turns a display path into the part file's.
std::string PartFileName(const std::string& name);
// Whether a name component is a download file's, in either form.
bool IsPartFileName(std::string_view component);

}  // namespace platform
