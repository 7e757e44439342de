// Windows error codes as C library error numbers, and the thread's last
// error. (The opposite direction, Win32ErrorFromErrno, is portable:
// platform/LastError.cpp.)
#include <cerrno>

#include "core/Win32Error.h"
#include "platform/win32/Errors.h"

namespace platform::win32 {

// Many Windows codes fold into one errno. Any code not listed, such as ERROR_GEN_FAILURE, becomes
// EIO.
int ErrnoFromWin32(DWORD code) noexcept {
    switch (code) {
        case ERROR_SUCCESS: return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_NO_MORE_FILES:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME: return ENOENT;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        // Sharing, lock and pending-delete conflicts also read as permission errors.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_CANNOT_MAKE:
        case ERROR_USER_MAPPED_FILE:
        case ERROR_CANT_ACCESS_FILE:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_DELETE_PENDING:
        case 225: return EACCES;  // ERROR_VIRUS_INFECTED
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES: return ENOMEM;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
        case 1295: return ENOSPC;  // ERROR_DISK_QUOTA_EXCEEDED
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
        // Operations that the system or the file system does not offer all read as ENOSYS.
        case ERROR_INVALID_FUNCTION: return ENOSYS;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DATA:
        case ERROR_NEGATIVE_SEEK: return EINVAL;
        case ERROR_BROKEN_PIPE:
        // A pipe whose other end is gone or closing reads as EPIPE.
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_BUSY:
        case ERROR_PIPE_BUSY: return EBUSY;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_DIRECTORY: return ENOTDIR;
        case 336: return EISDIR;  // ERROR_DIRECTORY_NOT_SUPPORTED
        case ERROR_CANT_RESOLVE_FILENAME:
        case 681: return ELOOP;  // ERROR_STOPPED_ON_SYMLINK
        case ERROR_TIMEOUT:
        // WAIT_TIMEOUT, which a wait function returns, is also accepted here as an error code.
        case WAIT_TIMEOUT: return ETIMEDOUT;
        default: return EIO;
    }
}

DWORD Win32FromNtStatus(NtStatus status) noexcept {
    // The function is looked up once, on the first call, and kept for all later calls. Without it
    // every status gives ERROR_GEN_FAILURE, which ErrnoFromWin32 turns into EIO.
    static const auto pConvert = NtdllFunction<ULONG(WINAPI*)(NtStatus)>("RtlNtStatusToDosError");
    return pConvert != nullptr ? pConvert(status) : ERROR_GEN_FAILURE;
}

int ErrnoFromNtStatus(NtStatus status) noexcept {
    // These statuses get their errno here directly, before the fall back to the route through the
    // Windows error.
    switch (static_cast<ULONG>(status)) {
        case 0xC00000BAu: return EISDIR;   // STATUS_FILE_IS_A_DIRECTORY
        case 0xC0000103u: return ENOTDIR;  // STATUS_NOT_A_DIRECTORY
        case 0x8000002Du:                  // STATUS_STOPPED_ON_SYMLINK
        case 0xC0000280u: return ELOOP;    // STATUS_REPARSE_POINT_NOT_RESOLVED
        default: return ErrnoFromWin32(Win32FromNtStatus(status));
    }
}

// Must run right after the failing call, before anything else resets the thread's last error.
int LastErrno() noexcept { return ErrnoFromWin32(::GetLastError()); }

// Returns false so that a failing path can end with return FailWithLastError() and still keep the
// code for its caller.
bool FailWithLastError() noexcept {
    common::SetLastWin32Error(::GetLastError());
    return false;
}

}  // namespace platform::win32
