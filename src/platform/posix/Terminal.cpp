/*
 * Reports whether a C stream is a terminal; a null stream is not.
 */
#include "platform/Terminal.h"

#include <unistd.h>

namespace platform {

bool IsTerminal(std::FILE* stream) noexcept { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

}  // namespace platform
