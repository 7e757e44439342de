// Which names a file system of another kind can hold. A depot is published on
// one machine and installed on many: the publisher refuses names that a
// supported client cannot create, and each client checks a whole manifest
// against its own file system before it changes anything.
//
// Windows refuses in a name component: the characters < > : " / \ | ? * and
// control characters, a trailing dot or space, the device names CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1-COM9 and LPT1-LPT9 (with the superscript
// digits one to three too; in any letter case, also with an extension:
// "aux.txt"), and more than 255 UTF-16 units. Names travel as
// UTF-8 there, so a name that is not valid UTF-8 (a Latin-1 name, say) would
// arrive altered and is refused too.
//
// Pure string code; thread-safe; never throws (apart from allocation).
#pragma once

#include <string>
#include <string_view>

namespace common {

// Why a Windows file system cannot hold the name component, or "".
std::string WindowsNameProblem(std::string_view component);

// Decodes UTF-8 into code points; false for anything that is not valid
// UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut sequences).
bool DecodeUtf8(std::string_view text, std::u32string& codePoints);

}  // namespace common
