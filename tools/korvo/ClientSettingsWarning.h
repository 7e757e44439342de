// The warning korvo gives about the names of a Korvo.cfg that this version
// of the library does not read (common::FindUnknownClientSettings): one line
// each on standard error,
//   korvo: warning: <file> line <n>: unknown key <name> (did you mean <known>?)
// with "<namespace>.<name>" for a name outside the root namespace. A file
// may carry names of a newer version, so this is never an error, and the
// library stays quiet about them: games load it.
#pragma once

#include <string>

namespace korvo {

// Warns about the file; nothing when file is empty (the built-in default
// applies) or cannot be read as a configuration (what the library then
// reports is the error).
void WarnAboutUnknownSettings(const std::string& file);

}  // namespace korvo
