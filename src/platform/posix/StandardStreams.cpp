/*
 * Thin POSIX wrappers for descriptors and pipes: every new descriptor is close-on-exec, and reads
 * and writes try again when a signal interrupts them.
 */
#include "platform/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// Takes the lowest free number from 3 up, so the copy never lands on standard input, output or
// error.
int DuplicateDescriptor(int fd) noexcept { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool ReplaceDescriptor(int source, int target) noexcept { return ::dup2(source, target) >= 0; }

void CloseDescriptor(int fd) noexcept { ::close(fd); }

std::FILE* OpenWriteStream(int fd) noexcept { return ::fdopen(fd, "w"); }

bool CreateOutputPipe(intptr_t& readEnd, int& writeDescriptor) noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = fds[0];
    writeDescriptor = fds[1];
    return true;
}

size_t ReadPipe(intptr_t readEnd, char* pBuffer, size_t size) noexcept {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(readEnd), pBuffer, size);
        if (n < 0 && errno == EINTR) continue;
        // Returns 0 both at the end of the data and on an error.
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

void ClosePipe(intptr_t readEnd) noexcept { ::close(static_cast<int>(readEnd)); }

void WriteAll(int fd, const char* pData, size_t length) noexcept {
    while (length > 0) {
        ssize_t n = ::write(fd, pData, length);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write or any other error stops here silently and leaves the rest unwritten.
        if (n <= 0) return;
        pData += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace platform
