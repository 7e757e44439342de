/*
 * Builds suffixes ".<pid>.<n>.<8 hex digits><tail>" and parses them back from the end to recover
 * the pid. A name counts as a dead process's file only when it parses and the backend says that
 * pid is certainly gone. RemoveReplacedFiles opens the directory through CInstallDirectory and
 * leaves the sweep to it.
 */
#include "platform/TemporaryNames.h"

#include <atomic>
#include <cstdio>
#include <random>

#include "platform/InstallDirectory.h"
#include "platform/ReplaceFile.h"

namespace platform {

namespace {
// An empty range gives false, so each field of the name needs at least one character.
bool AllDigits(const std::string& text, size_t from, size_t to, bool bHex) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i) {
        char c = text[i];
        bool ok = (c >= '0' && c <= '9') || (bHex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok) return false;
    }
    return true;
}

// The pid of a name "<name>.<pid>.<n>.<8 hex digits><tail>" (read from the
// end); false for any other name.
bool ProcessOfName(const std::string& name, const char* tail, unsigned long& pid) {
    const std::string cTail = tail;
    if (name.size() <= cTail.size() || name.compare(name.size() - cTail.size(), cTail.size(), cTail) != 0) return false;
    size_t end = name.size() - cTail.size();
    size_t dots[3];
    for (size_t& dot : dots) {
        // Searches strictly before the dot found last. A dot at 0 means an empty base name:
        // ".12.3.0000abcd.tmp" finds dots at 5, 3 and then 0, and is rejected.
        size_t at = name.rfind('.', end - 1);
        if (at == std::string::npos || at == 0) return false;
        dot = at;
        end = at;
    }
    // dots[0] starts the random part, dots[1] the counter, dots[2] the pid.
    size_t stop = name.size() - cTail.size();
    // Example "a.1234.5.89abcdef.tmp": stop 17, dots 8, 6 and 1; the random part 9..16 has 8 hex
    // digits, the counter is "5" and the pid "1234".
    if (stop - dots[0] - 1 != 8 || !AllDigits(name, dots[0] + 1, stop, true)) return false;
    if (!AllDigits(name, dots[1] + 1, dots[0], false) || !AllDigits(name, dots[2] + 1, dots[1], false)) return false;
    // At most 9 digits, so the value stays below 1,000,000,000 and fits stoul even where unsigned
    // long is 32 bits.
    if (dots[1] - dots[2] - 1 > 9) return false;
    pid = std::stoul(name.substr(dots[2] + 1, dots[1] - dots[2] - 1));
    return true;
}

}  // namespace

std::string detail::UniqueSuffix(const char* tail) {
    // The counter is shared by every thread, hence atomic; each thread seeds its own engine once,
    // so no lock is needed.
    static std::atomic<unsigned> s_Counter{0};
    thread_local std::mt19937 s_Random{std::random_device{}()};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, ".%lu.%u.%08x%s", OwnProcessId(), s_Counter.fetch_add(1),
                  unsigned(s_Random()), tail);
    return buffer;
}

bool detail::IsNameOfDeadProcess(const std::string& name, const char* tail) {
    unsigned long pid = 0;
    return ProcessOfName(name, tail, pid) && IsProcessGone(pid);
}

bool detail::IsProcessGone(unsigned long pid) noexcept {
    // Pid 0 is no process a name was made by, and this one runs.
    if (pid == 0 || pid == OwnProcessId()) return false;
    return !ProcessExists(pid);
}

std::string TemporarySuffix() { return detail::UniqueSuffix(".tmp"); }

bool IsTemporaryOfDeadProcess(const std::string& name) { return detail::IsNameOfDeadProcess(name, ".tmp"); }

// Checks only the form of the name, not whether the process is gone.
bool IsTemporaryName(const std::string& name) {
    unsigned long pid = 0;
    return ProcessOfName(name, ".tmp", pid);
}

size_t RemoveReplacedFiles(const std::string& directory) {
    CInstallDirectory root;
    // A directory that cannot be opened counts as nothing removed.
    if (root.Open(directory) != 0) return 0;
    return root.RemoveStaleTemporaries("");
}

}  // namespace platform
