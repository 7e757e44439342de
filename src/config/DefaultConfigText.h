// The configuration text used when no "Korvo.cfg" is found. It is embedded in
// the library at build time from the file named by the CMake cache variable
// KORVO_DEFAULT_CONFIG_FILE (default: src/config/DefaultKorvo.cfg).
#pragma once

#include <string>

namespace common {

const std::string& DefaultConfigText();

}  // namespace common
