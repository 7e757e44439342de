// Whether a standard stream is an interactive terminal.
#pragma once

#include <cstdio>

namespace platform {

bool IsTerminal(std::FILE* stream) noexcept;

}  // namespace platform
