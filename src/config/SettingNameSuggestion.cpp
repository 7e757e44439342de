#include "config/SettingNameSuggestion.h"

#include <algorithm>

namespace common {

namespace {
char Folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

size_t SettingNameDistance(std::string_view a, std::string_view b) {
    // Three rows of the optimal string alignment table: a swap of two
    // neighbours costs one edit, as a typist makes it.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t uCost = Folded(a[i - 1]) == Folded(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + uCost});
            if (i > 1 && j > 1 && Folded(a[i - 1]) == Folded(b[j - 2]) && Folded(a[i - 2]) == Folded(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::string NearestSettingName(const std::string& name, const std::vector<std::string>& candidates) {
    const std::string* pBest = nullptr;
    size_t uBest = cuMaxSuggestionDistance + 1;
    for (const std::string& candidate : candidates) {
        if (candidate == name) continue;
        // Names that differ in length by more than the limit are never near.
        const size_t uLengths = candidate.size() > name.size() ? candidate.size() - name.size() : name.size() - candidate.size();
        if (uLengths >= uBest) continue;
        const size_t uDistance = SettingNameDistance(name, candidate);
        if (uDistance < uBest) {
            uBest = uDistance;
            pBest = &candidate;
        }
    }
    return pBest ? *pBest : std::string();
}

}  // namespace common
