// Private to the POSIX backend: the descriptor inside a portable handle.
#pragma once

#include "platform/NativeHandle.h"

namespace platform::posix {

inline int Fd(NativeHandle handle) noexcept { return static_cast<int>(handle); }

}  // namespace platform::posix
