// The C library's descriptors of the standard streams, and a pipe, as the
// standard output redirections use them. Each backend implements these;
// only StandardOutputForwarder.cpp and StandardOutputRedirect.cpp use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// A duplicate of descriptor fd that child processes do not inherit; -1 on
// failure.
int DuplicateDescriptor(int fd) noexcept;

// Makes descriptor target (1 or 2) a duplicate of source. On Windows the
// target also takes source's text or binary mode, and the process's
// standard handle follows, for code that writes to the handle. False,
// changing nothing, on failure.
bool ReplaceDescriptor(int source, int target) noexcept;

void CloseDescriptor(int fd) noexcept;

// A stream that writes to descriptor fd and owns it; null on failure.
std::FILE* OpenWriteStream(int fd) noexcept;

// A pipe to stand in for standard output: the read end (-1 for none) is a
// system handle for ReadPipe, the write end a descriptor in the mode of
// descriptor 1. Neither is inherited by child processes.
bool CreateOutputPipe(intptr_t& readEnd, int& writeDescriptor) noexcept;

// Up to size bytes from the pipe; 0 at its end (every write end closed) or
// on failure.
size_t ReadPipe(intptr_t readEnd, char* pBuffer, size_t size) noexcept;

void ClosePipe(intptr_t readEnd) noexcept;

// Writes the whole block to descriptor fd as it is (bytes read from the
// pipe were translated once already); gives up silently when the reader
// has gone.
void WriteAll(int fd, const char* pData, size_t length) noexcept;

}  // namespace platform
