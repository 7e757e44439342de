/*
 * Closes a native handle, returning 0 on success or the errno value.
 */
#include "platform/NativeHandle.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

int CloseNativeHandle(NativeHandle handle) noexcept { return ::close(static_cast<int>(handle)) == 0 ? 0 : errno; }

}  // namespace platform
