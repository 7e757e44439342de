/*
 * Parses exclude-list text into patterns and tests relative paths against them. IsExcluded first
 * tries each pattern as an exact or prefix string match, then through WildcardMatch. WildcardMatch
 * rejects malformed patterns before a memoised recursive matcher walks pattern and path positions
 * together.
 */
#include "formats/ExcludeList.h"

#include <cstdint>

namespace Varn {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Matching of pattern positions against path positions, memoised per
// (pattern position, path position) so that stars and negations stay
// polynomial however the pattern is built.
class CMatcher {
public:
    // The memo holds one cell per pair of pattern and path positions, end positions included: a
    // 3-character pattern and a 5-character path give 4 * 6 = 24 cells.
    CMatcher(const std::string& pattern, const std::string& path)
        : m_Pattern(pattern), m_Path(path), m_Memo((pattern.size() + 1) * (path.size() + 1), eUnknown) {}

    bool Match(size_t p, size_t s) {
        int8_t& memo = m_Memo[p * (m_Path.size() + 1) + s];
        if (memo == eUnknown) memo = Compute(p, s) ? eYes : eNo;
        return memo == eYes;
    }

private:
    enum : int8_t { eUnknown, eYes, eNo };

    // Returns whether the pattern from p matches exactly the path from s to its end. Every
    // recursion goes through Match, so each pair is computed once.
    bool Compute(size_t p, size_t s) {
        if (p == m_Pattern.size()) return s == m_Path.size();
        const char c = m_Pattern[p];
        // Negation covers the whole rest of the pattern, not one character: "!*.txt" matches any
        // path that does not end in .txt.
        if (c == '!') return !Match(p + 1, s);
        if (c == '*') {
            for (size_t t = s; t <= m_Path.size(); ++t)
                if (Match(p + 1, t)) return true;
            return false;
        }
        if (c == cchExcludeNoDotRun) {
            // The run may be empty and grows one character at a time. Once the next path character
            // is a dot or the path ends, no longer run is tried, so the run never holds a dot.
            for (size_t t = s;; ++t) {
                if (Match(p + 1, t)) return true;
                if (t == m_Path.size() || m_Path[t] == '.') return false;
            }
        }
        if (s == m_Path.size()) return false;
        const char ch = Lower(m_Path[s]);
        if (c == '?') return Match(p + 1, s + 1);
        if (c == '[') {
            size_t next = 0;
            return InSet(p + 1, ch, next) && Match(next, s + 1);
        }
        if (c == '`') return Lower(m_Pattern[p + 1]) == ch && Match(p + 2, s + 1);
        return Lower(c) == ch && Match(p + 1, s + 1);
    }

    // Whether ch is in the set that starts at p (after "["); next receives
    // the position after the closing "]". The pattern is well formed.
    bool InSet(size_t p, char ch, size_t& next) const {
        bool bNegate = false;
        if (m_Pattern[p] == '!') {
            bNegate = true;
            ++p;
        }
        bool bFound = false;
        while (m_Pattern[p] != ']') {
            // Both range ends are lowered and compared with the lowered path character, so "[A-C]"
            // accepts b. A range whose lowered ends are out of order matches nothing.
            char low = m_Pattern[p] == '`' ? m_Pattern[++p] : m_Pattern[p];
            ++p;
            char high = low;
            if (m_Pattern[p] == '-') {
                ++p;
                high = m_Pattern[p] == '`' ? m_Pattern[++p] : m_Pattern[p];
                ++p;
            }
            if (Lower(low) <= ch && ch <= Lower(high)) bFound = true;
        }
        next = p + 1;
        return bFound != bNegate;
    }

    const std::string& m_Pattern;
    const std::string& m_Path;
    std::vector<int8_t> m_Memo;
};

}  // namespace

std::vector<std::string> ParseExcludeList(const std::string& text, bool bLowerCase) {
    std::vector<std::string> patterns;
    size_t pos = 0;
    while (pos < text.size()) {
        // NUL is a separator too, so the set is built with an explicit length of 3. A CR LF pair
        // yields an empty line, which is skipped.
        const size_t end = text.find_first_of(std::string("\r\n\0", 3), pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // A line of 120 or more characters stops parsing, dropping it and every later line.
        if (line.size() >= cuMaxExcludeLineLength) break;
        if (line.empty() || line[0] == '#') continue;
        std::string pattern = line.substr(0, line.find(','));
        if (pattern.empty()) continue;
        if (bLowerCase)
            for (char& c : pattern) c = Lower(c);
        patterns.push_back(std::move(pattern));
    }
    return patterns;
}

bool IsWellFormedPattern(const std::string& pattern) {
    const size_t n = pattern.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = pattern[i];
        if (c == '!' && i + 1 == n) return false;
        if (c == '`') {
            if (++i == n) return false;
            continue;
        }
        if (c != '[') continue;
        ++i;
        if (i < n && pattern[i] == '!') ++i;
        for (;;) {
            if (i >= n) return false;  // no closing "]"
            if (pattern[i] == ']') break;
            if (pattern[i] == '`' && ++i == n) return false;
            ++i;
            if (i < n && pattern[i] == '-') {
                ++i;
                if (i >= n || pattern[i] == ']') return false;  // a range without its end
                if (pattern[i] == '`' && ++i == n) return false;
                ++i;
            }
        }
    }
    return true;
}

bool WildcardMatch(const std::string& pattern, const std::string& path) {
    if (!IsWellFormedPattern(pattern)) return false;
    // This shortcut also matches paths without any dot, which the matcher alone would not.
    if (pattern == "*.*") return true;
    return CMatcher(pattern, path).Match(0, 0);
}

bool IsExcluded(const std::string& relativePath, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        // This comparison is case-sensitive, unlike the wildcard match. An empty pattern would be
        // a prefix of every path, but ParseExcludeList never yields one.
        if (relativePath.compare(0, pattern.size(), pattern) == 0) return true;  // equal or prefix
        if (WildcardMatch(pattern, relativePath)) return true;
    }
    return false;
}

}  // namespace Varn
