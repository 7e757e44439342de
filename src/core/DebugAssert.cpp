/*
 * Writes assertion reports and keeps the process-wide listeners. ReportSilentAssertion formats one
 * line to standard error and, when configured, to a log file. DebugAssert reports, then calls
 * every listener under the facility's mutex. Listeners are added and removed by the integer ids
 * AddAssertionListener hands out.
 */
#include "core/DebugAssert.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace common {

namespace {
struct CAssertionFacility {
    std::mutex lock;
    int nextId = 1;
    std::vector<std::pair<int, AssertionListener>> listeners;
};

CAssertionFacility& Facility() {
    // Never deleted, so reports from static destructors still find it.
    static CAssertionFacility* p = new CAssertionFacility;  // lives until exit, usable from any destructor
    return *p;
}
}  // namespace

void ReportSilentAssertion(const char* kind, const char* message, const char* category, const char* sourceName,
                           uint32_t line) noexcept {
    try {
        std::string text = std::string(kind ? kind : "") + ": " + (message ? message : "") + " (" +
                           (category ? category : "") + ") at " + (sourceName ? sourceName : "") + " line " +
                           std::to_string(line) + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        // Unset or empty means standard error only.
        if (const char* path = std::getenv("KORVO_ASSERT_LOG"); path != nullptr && *path != '\0') {
            // Opened and closed per report; a failed open is ignored.
            if (FILE* f = std::fopen(path, "a")) {
                std::fputs(text.c_str(), f);
                std::fclose(f);
            }
        }
    } catch (...) {
    }
}

void DebugAssert(const char* expression, const char* sourceName, uint32_t line) noexcept {
    ReportSilentAssertion("DebugAssert", "?", expression, sourceName, line);
    try {
        CAssertionFacility& f = Facility();
        // Listeners run under this non-recursive lock, so a listener must not add or remove
        // listeners.
        std::lock_guard<std::mutex> guard(f.lock);
        for (auto& [id, listener] : f.listeners) {
            try {
                listener("DebugAssert", "?", expression, sourceName, line);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

int AddAssertionListener(AssertionListener listener) {
    CAssertionFacility& f = Facility();
    std::lock_guard<std::mutex> guard(f.lock);
    // Ids start at 1 and are never reused.
    int id = f.nextId++;
    f.listeners.emplace_back(id, std::move(listener));
    return id;
}

void RemoveAssertionListener(int id) {
    CAssertionFacility& f = Facility();
    std::lock_guard<std::mutex> guard(f.lock);
    // An unknown id removes nothing.
    std::erase_if(f.listeners, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace common
