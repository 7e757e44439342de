// errno to Windows error codes: the same mapping for every backend.
#include "platform/LastError.h"

#include <cerrno>

#include "core/Win32Error.h"

namespace platform {

// Each errno the switch lists maps to one Windows code, and several numbers share one: EACCES,
// EPERM and EISDIR all give access denied, and EMFILE and ENFILE both give too many open files.
// Any other number, negative ones included, falls to cuErrorInvalidFunction.
uint32_t Win32ErrorFromErrno(int error) noexcept {
    using namespace common;
    switch (error) {
        case 0: return cuErrorSuccess;
        case ENOENT: return cuErrorFileNotFound;
        case ENOTDIR: return cuErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR: return cuErrorAccessDenied;
        case EBADF: return cuErrorInvalidHandle;
        case ENOMEM: return cuErrorNotEnoughMemory;
        case EROFS: return cuErrorWriteProtect;
        case ETXTBSY: return cuErrorSharingViolation;
        case EAGAIN: return cuErrorLockViolation;
        case EEXIST: return cuErrorAlreadyExists;
        case EINVAL: return cuErrorInvalidParameter;
        case EPIPE: return cuErrorBrokenPipe;
        case ENOSPC: return cuErrorDiskFull;
#ifdef EDQUOT
        case EDQUOT: return cuErrorDiskFull;
#endif
        case ENAMETOOLONG: return cuErrorFilenameExcedRange;
        case ENOTEMPTY: return cuErrorDirNotEmpty;
        case EBUSY: return cuErrorBusy;
        case EMFILE:
        case ENFILE: return cuErrorTooManyOpenFiles;
        case EIO: return cuErrorIoDevice;
        case ETIMEDOUT: return cuErrorTimeout;
        case ENOSYS:
        case EOPNOTSUPP: return cuErrorNotSupported;
        default: return cuErrorInvalidFunction;
    }
}

uint32_t SetLastErrorFromErrno() noexcept {
    // errno is read here, before any other call can change it; the code stored as the last error
    // is also the one returned.
    uint32_t code = Win32ErrorFromErrno(errno);
    common::SetLastWin32Error(code);
    return code;
}

}  // namespace platform
