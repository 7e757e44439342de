/*
 * Formats a time-library exception's message by putting numbered arguments into the class template
 * after an optional source prefix; what() builds it once and caches it.
 */
#include "time/CException.h"

namespace BSL {

CException::CException(const char* pSourceFile, uint32_t sourceLine, std::vector<std::string> arguments)
    : m_Arguments(std::move(arguments)), m_pSourceFile(pSourceFile), m_uSourceLine(sourceLine) {}

const char* CException::what() const noexcept {
    if (!m_bFormatted) {
        try {
            std::string text;
            Format(text, true);
            m_CachedMessage = std::move(text);
            m_bFormatted = true;
        } catch (...) {
            // Formatting can throw on allocation and what() may not, so the bare template is
            // returned; the flag stays unset, so a later call tries again.
            return GetMessageTemplate();
        }
    }
    return m_CachedMessage.c_str();
}

void CException::Format(std::string& output, bool withSource, const char* pTemplate) const {
    output.clear();
    if (withSource && m_pSourceFile != nullptr) {
        output += "[Source file ";
        output += m_pSourceFile;
        output += ", line ";
        output += std::to_string(m_uSourceLine);
        output += "] ";
    }
    const char* p = pTemplate != nullptr ? pTemplate : GetMessageTemplate();
    while (*p != '\0') {
        if (*p == '%' && p[1] >= '0' && p[1] <= '9') {
            const char* digits = p + 1;
            const char* q = digits;
            size_t index = 0;
            bool huge = false;
            while (*q >= '0' && *q <= '9') {
                // Past 1000000 the digits are still consumed but no longer added, so index cannot
                // overflow and the placeholder stays as text.
                if (index > 1000000) huge = true;
                else index = index * 10 + static_cast<size_t>(*q - '0');
                ++q;
            }
            // With two arguments, "%2" becomes the second argument, while "%3" or "%0" is copied
            // unchanged.
            if (!huge && index >= 1 && index <= m_Arguments.size()) {
                output += m_Arguments[index - 1];
                p = q;
                continue;
            }
            output.append(p, q);  // no such argument: the text stays
            p = q;
            continue;
        }
        output += *p++;
    }
}

}  // namespace BSL
