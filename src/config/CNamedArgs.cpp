/*
 * Parses lines of key=value pairs into a name-sorted map and applies the override-marker rule when
 * adding, setting and looking up names. AddLine splits a line into tokens with GetToken,
 * substitutes values that begin with "%", and passes each pair to Add. Add, Set and Find all go
 * through Lookup, which tries the exact name first, then the same name with its "!" toggled.
 */
#include "config/CNamedArgs.h"

#include <cstdlib>

#include "config/ConfigTokens.h"

namespace common {

namespace {
constexpr char cOverrideMarker = '!';

bool HasOverrideMarker(const std::string& name) { return !name.empty() && name[0] == cOverrideMarker; }

bool IsComment(const std::string& token) { return !token.empty() && token[0] == '#'; }

// "%%rest" is the literal "%rest"; "%NAME%,default" is the environment
// variable NAME when it is set (even to an empty text), else the default.
std::string SubstitutePercentValue(const std::string& value, const std::string& line) {
    // For "%HOME%,/tmp" the second "%" is at 5, so the variable is "HOME" and the default is
    // "/tmp"; "%A%" throws for the missing default, while "%A%," has an empty default.
    size_t second = value.find('%', 1);
    if (second == std::string::npos)
        throw CNamedArgsInsertException("Badly formed '%' value (only one '%') in line: " + line);
    // "%%x" has its second "%" at 1, so the result is "%x" with the first "%" dropped.
    if (second == 1) return value.substr(1);
    if (second + 1 >= value.size() || value[second + 1] != ',')
        throw CNamedArgsInsertException("Badly formed '%' value (missing ,Default) in line: " + line);
    std::string variable = value.substr(1, second - 1);
    if (const char* pText = std::getenv(variable.c_str())) return pText;
    return value.substr(second + 2);
}
}  // namespace

void CNamedArgs::AddLine(const std::string& line, size_t startPos) {
    size_t pos = startPos;
    std::string key;
    std::string value;
    while (GetToken(line, pos, cKeySeparators, key)) {
        if (IsComment(key)) return;

        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
        // Spaces, tabs and CRs between key and "=" are skipped; the run of "=" after it is then
        // skipped too, so "a==b" reads as "a=b".
        if (pos >= line.size() || line[pos] != '=')
            throw CNamedArgsInsertException("Missing key/value separator ('=') in line: " + line);
        while (pos < line.size() && line[pos] == '=') ++pos;

        // A value token that begins with "#" counts as missing, so "a=#x" throws instead of
        // storing "#x".
        if (!GetToken(line, pos, cValueSeparators, value) || IsComment(value))
            throw CNamedArgsInsertException("Missing value in line: " + line);
        if (!value.empty() && value[0] == '%') value = SubstitutePercentValue(value, line);
        Add(key, value);
    }
}

CNamedArgs::CMap::const_iterator CNamedArgs::Lookup(const std::string& name) const {
    auto it = m_Args.find(name);
    if (it != m_Args.end()) return it;
    // The exact name wins; otherwise "X" finds "!X" and "!X" finds "X".
    return m_Args.find(HasOverrideMarker(name) ? name.substr(1) : cOverrideMarker + name);
}

void CNamedArgs::Add(const std::string& name, const std::string& value) {
    auto it = Lookup(name);
    if (it != m_Args.end()) {
        // A plain name never replaces; a marked one erases the old entry, so "X" followed by "!X"
        // leaves only "!X" stored.
        if (!HasOverrideMarker(name))
            throw CNamedArgsInsertException("Failed to insert " + name + "=" + value +
                                            " - already defined to: " + it->second);
        m_Args.erase(it);
    }
    if (!m_Args.emplace(name, value).second)
        throw CNamedArgsInsertException("Failed to store named arg " + name + "=" + value);
}

void CNamedArgs::Set(const std::string& name, const std::string& value) {
    auto it = Lookup(name);
    if (it != m_Args.end()) {
        // Writes under the stored key, so a set of "X" keeps an entry stored as "!X" under its
        // marked name.
        m_Args[it->first] = value;
        return;
    }
    m_Args.emplace(name, value);
}

const std::string* CNamedArgs::Find(const std::string& name) const {
    auto it = Lookup(name);
    return it == m_Args.end() ? nullptr : &it->second;
}

const std::string& CNamedArgs::Get(const std::string& name) const {
    if (const std::string* pValue = Find(name)) return *pValue;
    throw CNamedArgsUndefinedNameException("Tried to read undefined arg name: " + name);
}

}  // namespace common
