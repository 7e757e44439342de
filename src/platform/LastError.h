// Conversion of the C library's error number into the Windows-style last
// error that CErrorCodeException (kind 2) reports. The one place where errno
// becomes a Windows code.
#pragma once

#include <cstdint>

namespace platform {

// The Windows error code that matches a C library error number.
uint32_t Win32ErrorFromErrno(int error) noexcept;

// Sets the calling thread's last error from errno (call right after the
// failing system call) and returns the code.
uint32_t SetLastErrorFromErrno() noexcept;

}  // namespace platform
