// The process's environment variables, changed so that std::getenv in this
// program and in the libraries it loads sees the change.
#pragma once

#include <string>

namespace platform {

// Sets the variable (an empty value removes it on Windows, where a variable
// cannot hold an empty text). False when the system refuses.
bool SetEnvironmentValue(const std::string& name, const std::string& value);

}  // namespace platform
