// The Windows-style "last error" of the calling thread.
//
// Operations that on Windows report a last error (file deletion, mapping,
// locks) set this per-thread code when they fail; the platform layer maps the
// C library's error number to the matching Windows code (see
// platform/LastError.h). CErrorCodeException with kind 2 reads it and appends
// the code and Win32ErrorText() to its message.
#pragma once

#include <cstdint>
#include <string>

namespace common {

uint32_t GetLastWin32Error() noexcept;
void SetLastWin32Error(uint32_t code) noexcept;

// The system wording of a Windows error code, without a line end; codes the
// table does not know read "Windows error <code>".
std::string Win32ErrorText(uint32_t code);

// Windows error codes the platform layer produces.
enum : uint32_t {
    cuErrorSuccess = 0,
    cuErrorInvalidFunction = 1,
    cuErrorFileNotFound = 2,
    cuErrorPathNotFound = 3,
    cuErrorTooManyOpenFiles = 4,
    cuErrorAccessDenied = 5,
    cuErrorInvalidHandle = 6,
    cuErrorNotEnoughMemory = 8,
    cuErrorInvalidData = 13,
    cuErrorWriteProtect = 19,
    cuErrorSharingViolation = 32,
    cuErrorLockViolation = 33,
    cuErrorHandleEof = 38,
    cuErrorNotSupported = 50,
    cuErrorFileExists = 80,
    cuErrorInvalidParameter = 87,
    cuErrorBrokenPipe = 109,
    cuErrorDiskFull = 112,
    cuErrorInsufficientBuffer = 122,
    cuErrorInvalidName = 123,
    cuErrorDirNotEmpty = 145,
    cuErrorBusy = 170,
    cuErrorAlreadyExists = 183,
    cuErrorFilenameExcedRange = 206,
    cuErrorDirectory = 267,
    cuErrorTimeout = 1460,
    cuErrorIoDevice = 1117,
    cuErrorResourceNameNotFound = 1814,
};

}  // namespace common
