// Notices whether a stream of output bytes, fed in blocks of any size,
// contains a line that starts with a given prefix. korvo uses it to tell
// the library's error line from its other output.
#pragma once

#include <cstddef>
#include <string>

namespace korvo {

class CErrorLineWatch {
public:
    explicit CErrorLineWatch(std::string prefix) : m_Prefix(std::move(prefix)) {}

    void Feed(const char* pData, size_t length) noexcept {
        for (size_t i = 0; i < length; ++i) {
            char c = pData[i];
            if (c == '\n') {
                m_uMatched = 0;
                m_bLineMismatched = false;
            } else if (!m_bLineMismatched && m_uMatched < m_Prefix.size()) {
                if (c == m_Prefix[m_uMatched]) {
                    if (++m_uMatched == m_Prefix.size()) m_bSeen = true;
                } else {
                    m_bLineMismatched = true;
                }
            }
        }
    }
    bool Seen() const noexcept { return m_bSeen; }

private:
    std::string m_Prefix;
    size_t m_uMatched = 0;  // prefix bytes matched at the start of the current line
    bool m_bLineMismatched = false;
    bool m_bSeen = false;
};

}  // namespace korvo
