#include "platform/Terminal.h"

#include "platform/win32/Win32Api.h"

#include <io.h>

namespace platform {

// A console answers GetConsoleMode; files, pipes and the terminals that
// talk through pipes do not.
bool IsTerminal(std::FILE* stream) noexcept {
    if (stream == nullptr) return false;
    int fd = _fileno(stream);
    if (fd < 0) return false;
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace platform
