/*
 * Closes a native handle, returning 0 on success, otherwise the code win32::LastErrno reports.
 */
#include "platform/NativeHandle.h"

#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"

namespace platform {

int CloseNativeHandle(NativeHandle handle) noexcept {
    return ::CloseHandle(win32::ToHandle(handle)) ? 0 : win32::LastErrno();
}

}  // namespace platform
