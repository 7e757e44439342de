// Exclude lists: the input is the list, and its last line doubles as a path
// to test every pattern against. Parsing must give no empty pattern, none as
// long as a line may not be and none with a comma or a leading "#"; a
// malformed pattern must never match; "*.*" must match every path; and a
// pattern must exclude the path exactly when equality, prefix or wildcard
// says so.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/ExcludeList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t lastBreak = text.find_last_of(std::string("\r\n\0", 3));
    std::string path = lastBreak == std::string::npos ? text : text.substr(lastBreak + 1);
    if (path.size() > 300) path.resize(300);
    for (bool bLowerCase : {false, true}) {
        const std::vector<std::string> patterns = Varn::ParseExcludeList(text, bLowerCase);
        size_t uTested = 0;
        for (const std::string& pattern : patterns) {
            if (pattern.empty() || pattern.size() >= Varn::cuMaxExcludeLineLength) __builtin_trap();
            if (pattern.find(',') != std::string::npos || pattern[0] == '#') __builtin_trap();
            if (++uTested > 20) continue;
            const bool bMatch = Varn::WildcardMatch(pattern, path);
            if (bMatch && !Varn::IsWellFormedPattern(pattern)) __builtin_trap();
            const bool bExcluded = Varn::IsExcluded(path, {pattern});
            if (bExcluded != (path.compare(0, pattern.size(), pattern) == 0 || bMatch)) __builtin_trap();
        }
    }
    if (!Varn::WildcardMatch("*.*", path)) __builtin_trap();
    return 0;
}
