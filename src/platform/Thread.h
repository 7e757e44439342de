// Per-thread operating-system settings of worker threads: the name shown by
// debuggers and tools, and the scheduling priority.
//
// Every function acts on the calling thread only and never throws.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Priority levels of worker threads (the values the thread owner passes).
enum EThreadPriority : uint32_t {
    eThreadPriorityBelowNormal = 0,
    eThreadPriorityNormal = 1,
    eThreadPriorityAboveNormal = 2,
    eThreadPriorityHighest = 3,
};

// Gives the calling thread a name for debuggers and tools; the system keeps
// at most 15 bytes of it.
void SetCurrentThreadName(const std::string& name) noexcept;

// The calling thread's name as the system keeps it ("" when unavailable).
std::string GetCurrentThreadSystemName();

// Moves the calling thread to the given level, relative to the priority it
// started with (normal leaves it unchanged). Returns false, changing nothing,
// when the system refuses (raising a priority needs a privilege) or the
// level is unknown.
bool SetCurrentThreadPriority(uint32_t level) noexcept;

// The calling thread's scheduling niceness (lower runs first). On Windows
// derived from the priority level: -5 per step above normal, so that each
// level shows the niceness it has on Linux.
int GetCurrentThreadNiceness() noexcept;

// The system's id of the calling thread.
uint64_t GetCurrentThreadSystemId() noexcept;

}  // namespace platform
