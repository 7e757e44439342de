#include "platform/StandardStreams.h"

#include <fcntl.h>
#include <io.h>

#include "platform/win32/Win32Api.h"

namespace platform {

namespace {

// The text or binary mode of descriptor fd; -1 when fd is not open.
int TranslationMode(int fd) noexcept {
    // _setmode answers the previous mode; it is set straight back.
    int mode = _setmode(fd, _O_BINARY);
    if (mode != -1) _setmode(fd, mode);
    return mode;
}

HANDLE HandleOf(int fd) noexcept { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

int DuplicateDescriptor(int fd) noexcept {
    int copy = _dup(fd);
    if (copy < 0) return -1;
    // The C runtime duplicates inheritable handles.
    SetHandleInformation(HandleOf(copy), HANDLE_FLAG_INHERIT, 0);
    return copy;
}

bool ReplaceDescriptor(int source, int target) noexcept {
    int mode = TranslationMode(source);
    if (mode == -1 || _dup2(source, target) != 0) return false;
    _setmode(target, mode);
    SetStdHandle(target == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, HandleOf(target));
    return true;
}

void CloseDescriptor(int fd) noexcept { _close(fd); }

std::FILE* OpenWriteStream(int fd) noexcept { return _fdopen(fd, "w"); }

bool CreateOutputPipe(intptr_t& readEnd, int& writeDescriptor) noexcept {
    int mode = TranslationMode(1);
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (mode == -1 || !CreatePipe(&read, &write, nullptr, 0)) return false;
    writeDescriptor = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | mode);
    if (writeDescriptor < 0) {
        CloseHandle(read);
        CloseHandle(write);
        return false;
    }
    readEnd = reinterpret_cast<intptr_t>(read);
    return true;
}

size_t ReadPipe(intptr_t readEnd, char* pBuffer, size_t size) noexcept {
    for (;;) {
        DWORD n = 0;
        // Fails with ERROR_BROKEN_PIPE once every write end is closed.
        if (!ReadFile(reinterpret_cast<HANDLE>(readEnd), pBuffer, static_cast<DWORD>(size), &n, nullptr)) return 0;
        if (n > 0) return n;
    }
}

void ClosePipe(intptr_t readEnd) noexcept { CloseHandle(reinterpret_cast<HANDLE>(readEnd)); }

void WriteAll(int fd, const char* pData, size_t length) noexcept {
    // Straight to the handle, past the C runtime's text translation.
    HANDLE handle = HandleOf(fd);
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, pData, static_cast<DWORD>(length), &written, nullptr) || written == 0) return;
        pData += written;
        length -= written;
    }
}

}  // namespace platform
