// Consistency checks that report and go on.
//
// A failed check files a non-fatal report (ReportSilentAssertion) and returns
// to the failing code, which continues as if the check had passed. Checks are
// never error handling. Reports go to standard error as one line and, when the
// environment variable "KORVO_ASSERT_LOG" names a file, are appended there.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace common {

// Files a non-fatal report and returns.
void ReportSilentAssertion(const char* kind, const char* message, const char* category, const char* sourceName,
                           uint32_t line) noexcept;

// Reports a failed check (kind "DebugAssert", message "?") and notifies the
// registered listeners in registration order; a throwing listener is skipped.
void DebugAssert(const char* expression, const char* sourceName, uint32_t line) noexcept;

using AssertionListener =
    std::function<void(const char* kind, const char* message, const char* expression, const char* sourceName, uint32_t line)>;

// Registers a listener; returns an id for RemoveAssertionListener.
int AddAssertionListener(AssertionListener listener);
void RemoveAssertionListener(int id);

}  // namespace common

// Checks expr; on failure reports it under the given source name and line,
// which identify the check in reports independently of this file's layout.
#define KORVO_CHECK(expr, sourceName, line)                                  \
    do {                                                                     \
        if (!(expr)) ::common::DebugAssert(#expr, (sourceName), (line));     \
    } while (0)
