/*
 * Keeps a per-thread Windows-style error code and turns a code into the system's wording. Each
 * thread starts at 0 and sees only its own SetLastWin32Error calls. Win32ErrorText searches a
 * fixed table and falls back to a generic text.
 */
#include "core/Win32Error.h"

namespace common {

namespace {
// thread_local, so a failure on one thread cannot overwrite the code that another thread is about
// to read.
thread_local uint32_t tl_uLastError = 0;

// Pairs a code with a string literal. Each code of the header's enum has one entry, and the codes
// are distinct, so the first match is the only match and the order of entries does not matter.
struct CErrorText {
    uint32_t uCode;
    const char* pText;
};

// The system's wording of the codes this library can produce.
constexpr CErrorText cErrorTexts[] = {
    {cuErrorSuccess, "The operation completed successfully."},
    {cuErrorInvalidFunction, "Incorrect function."},
    {cuErrorFileNotFound, "The system cannot find the file specified."},
    {cuErrorPathNotFound, "The system cannot find the path specified."},
    {cuErrorTooManyOpenFiles, "The system cannot open the file."},
    {cuErrorAccessDenied, "Access is denied."},
    {cuErrorInvalidHandle, "The handle is invalid."},
    {cuErrorNotEnoughMemory, "Not enough storage is available to process this command."},
    {cuErrorInvalidData, "The data is invalid."},
    {cuErrorWriteProtect, "The media is write protected."},
    {cuErrorSharingViolation, "The process cannot access the file because it is being used by another process."},
    {cuErrorLockViolation, "The process cannot access the file because another process has locked a portion of the file."},
    {cuErrorHandleEof, "Reached the end of the file."},
    {cuErrorNotSupported, "The request is not supported."},
    {cuErrorFileExists, "The file exists."},
    {cuErrorInvalidParameter, "The parameter is incorrect."},
    {cuErrorBrokenPipe, "The pipe has been ended."},
    {cuErrorDiskFull, "There is not enough space on the disk."},
    {cuErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {cuErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {cuErrorDirNotEmpty, "The directory is not empty."},
    {cuErrorBusy, "The requested resource is in use."},
    {cuErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {cuErrorFilenameExcedRange, "The filename or extension is too long."},
    {cuErrorDirectory, "The directory name is invalid."},
    {cuErrorIoDevice, "The request could not be performed because of an I/O device error."},
    {cuErrorTimeout, "This operation returned because the timeout period expired."},
    {cuErrorResourceNameNotFound, "The specified resource name cannot be found in the image file."},
};
}  // namespace

// noexcept and allocation-free, so the code can be read on error paths without a second failure.
uint32_t GetLastWin32Error() noexcept { return tl_uLastError; }

void SetLastWin32Error(uint32_t code) noexcept { tl_uLastError = code; }

std::string Win32ErrorText(uint32_t code) {
    for (const auto& e : cErrorTexts)
        if (e.uCode == code) return e.pText;
    // A code outside the table, for example 9999, reads "Windows error 9999".
    return "Windows error " + std::to_string(code);
}

}  // namespace common
