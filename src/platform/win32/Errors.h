// Private to the Windows backend: Windows and native status codes as the C
// library error numbers that the portable file interfaces return, and the
// thread's last error for those that report one.
#pragma once

#include "platform/win32/Handles.h"

namespace platform::win32 {

using NtStatus = LONG;

// The C library error number (as <errno.h> of this C library defines them)
// closest to a Windows error; the one place where that mapping is made.
int ErrnoFromWin32(DWORD code) noexcept;
// The Windows error of a native status, and its C library error number.
DWORD Win32FromNtStatus(NtStatus status) noexcept;
int ErrnoFromNtStatus(NtStatus status) noexcept;
// ErrnoFromWin32(GetLastError()).
int LastErrno() noexcept;
// Stores GetLastError() as the thread's last error (core/Win32Error.h) and
// returns false, for the functions that report failure that way.
bool FailWithLastError() noexcept;

}  // namespace platform::win32
