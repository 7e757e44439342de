/*
 * Reads configuration text line by line into namespaced sets of pairs, records the line each pair
 * came from, and merges a namespace path with its ancestors. LoadText wraps the text in a stream
 * for LoadStream, which cuts it into lines and passes each to AddLineAt. AddLineAt chooses between
 * root pairs and a named namespace, parses them with CNamedArgs::AddLine, then stores them in
 * m_Spaces through AddArgs and their line numbers in m_Lines. Merged reads only m_Spaces.
 */
#include "config/CHierarchicalNamedArgs.h"

#include <sstream>

#include "config/ConfigTokens.h"

namespace common {

namespace {
constexpr size_t cuMaxNamespaceMessageLength = 512;

[[noreturn]] void ThrowBadNamespace(const std::string& name) {
    // The whole message, prefix included, is cut to cuMaxNamespaceMessageLength characters, so
    // only the start of a very long name appears in it.
    throw CRuntimeError(("Bad HierarhicalNamedArgs namespace name: " + name).substr(0, cuMaxNamespaceMessageLength));
}

// The same failure, of the same type, with where it happened before its text.
template <typename TException>
[[noreturn]] void ThrowAt(const TException& e, const std::string& sourceName, uint32_t uLine) {
    throw TException(sourceName + " line " + std::to_string(uLine) + ": " + e.what());
}
}  // namespace

// Splits at the last dot: "a.b.Name" gives "a.b" and "Name", "Name" gives "" and "Name", and
// ".Name" gives "" and "Name", because only a trailing dot is refused.
void SplitDottedName(const std::string& dottedName, std::string& nameSpacePath, std::string& name) {
    size_t dot = dottedName.rfind('.');
    if (dot == std::string::npos) {
        nameSpacePath.clear();
        name = dottedName;
        return;
    }
    if (dot + 1 == dottedName.size()) ThrowBadNamespace(dottedName);
    nameSpacePath = dottedName.substr(0, dot);
    name = dottedName.substr(dot + 1);
}

void CHierarchicalNamedArgs::LoadText(const std::string& text, const std::string& sourceName) {
    std::istringstream in(text);
    LoadStream(in, sourceName);
}

void CHierarchicalNamedArgs::LoadStream(std::istream& in, const std::string& sourceName) {
    // Reads straight from the stream buffer with sbumpc, so the stream's state flags are neither
    // checked nor set; a stream without a buffer reads as empty text.
    std::streambuf* pBuffer = in.rdbuf();
    if (pBuffer == nullptr) return;
    std::string line;
    // Every line read counts, blank and comment lines included, so uLine matches the line number a
    // person sees in the text.
    for (uint32_t uLine = 1;; ++uLine) {
        line.clear();
        // Stays true only when the buffer ran out before a line feed; such a last line without a
        // line feed is still parsed before the loop ends.
        bool bEndOfText = true;
        for (int c = pBuffer->sbumpc(); c != std::char_traits<char>::eof(); c = pBuffer->sbumpc()) {
            if (c == '\n') {
                bEndOfText = false;
                break;
            }
            line.push_back(static_cast<char>(c));
            // An over-long line ends the reading; what was read before stays.
            if (line.size() >= cuMaxLineLength) return;
        }
        // Text that ends in a line feed leaves an empty final read, which is not a line: "a=1\n"
        // gives one line, not two.
        if (bEndOfText && line.empty()) return;

        // Lines are C text: nothing after a zero byte counts.
        size_t zero = line.find('\0');
        if (zero != std::string::npos) line.resize(zero);
        // A CR before the line feed is a separator to the parser; dropping it
        // keeps it out of error messages.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (sourceName.empty()) {
            AddLineAt(line, uLine);
        } else {
            // AddLine throws only these two (and bad_alloc).
            try {
                AddLineAt(line, uLine);
            } catch (const CGetTokensException& e) {
                ThrowAt(e, sourceName, uLine);
            } catch (const CNamedArgsInsertException& e) {
                ThrowAt(e, sourceName, uLine);
            }
        }
        if (bEndOfText) return;
    }
}

// Line number 0 means none, so AddLineAt records nothing in m_Lines and LineOf reports 0 for these
// pairs.
void CHierarchicalNamedArgs::AddLine(const std::string& line) { AddLineAt(line, 0); }

void CHierarchicalNamedArgs::AddLineAt(const std::string& line, uint32_t uLine) {
    size_t pos = 0;
    std::string first;
    // The first token stops at the key separators, so in "x=1" it is "x", and the "=" that follows
    // makes it a root line.
    if (!GetToken(line, pos, cKeySeparators, first)) return;  // blank line
    if (!first.empty() && first[0] == '#') return;            // comment

    size_t next = pos;
    while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) ++next;

    // Pairs are collected in a separate set first, so a line that fails to parse adds nothing; a
    // repeated name found later by AddArgs can still leave that line's earlier pairs in the
    // namespace.
    CNamedArgs args;
    std::string nameSpace;
    // "a=1 b=2" is parsed whole from position 0 into the root; "net a=1" puts a=1 into namespace
    // "net", parsed from just after the name.
    if (next < line.size() && line[next] == '=') {
        args.AddLine(line);  // pairs of the root namespace
    } else {
        nameSpace = first;
        args.AddLine(line, pos);
    }
    // A namespace name alone on a line, such as "net", gives no pairs and creates no namespace.
    if (args.Empty()) return;
    AddArgs(nameSpace, args);
    if (uLine != 0) {
        // Lines are keyed by the stored name, marker included, as Entries() shows it, and are
        // recorded only after AddArgs succeeded.
        std::map<std::string, uint32_t>& lines = m_Lines[nameSpace];
        for (const auto& entry : args.Entries()) lines[entry.first] = uLine;
    }
}

// Exact match on the stored name, without the marker toggling of CNamedArgs::Find; 0 when either
// the namespace or the name is absent.
uint32_t CHierarchicalNamedArgs::LineOf(const std::string& nameSpace, const std::string& storedName) const {
    auto space = m_Lines.find(nameSpace);
    if (space == m_Lines.end()) return 0;
    auto it = space->second.find(storedName);
    return it == space->second.end() ? 0 : it->second;
}

void CHierarchicalNamedArgs::AddArgs(const std::string& nameSpace, const CNamedArgs& args) {
    // operator[] creates the namespace even when args is empty; each Add applies the override
    // rule, and the first conflict throws with the earlier pairs already added.
    CNamedArgs& target = m_Spaces[nameSpace];
    for (const auto& [name, value] : args.Entries()) target.Add(name, value);
}

const CNamedArgs* CHierarchicalNamedArgs::Find(const std::string& nameSpace) const {
    auto it = m_Spaces.find(nameSpace);
    return it == m_Spaces.end() ? nullptr : &it->second;
}

// For "a.b.c" the root, "a", "a.b" and "a.b.c" are added in that order, and absent namespaces are
// skipped; since Add is used, a later namespace repeating a name without "!" throws.
CNamedArgs CHierarchicalNamedArgs::Merged(const std::string& nameSpacePath) const {
    if (!nameSpacePath.empty() && (nameSpacePath.front() == '.' || nameSpacePath.back() == '.'))
        ThrowBadNamespace(nameSpacePath);

    CNamedArgs merged;
    auto addSpace = [&](const std::string& nameSpace) {
        if (const CNamedArgs* pArgs = Find(nameSpace))
            for (const auto& [name, value] : pArgs->Entries()) merged.Add(name, value);
    };
    addSpace("");
    if (!nameSpacePath.empty()) {
        // Each dot found gives the prefix that ends before it, from the shortest to the longest.
        for (size_t dot = nameSpacePath.find('.'); dot != std::string::npos; dot = nameSpacePath.find('.', dot + 1))
            addSpace(nameSpacePath.substr(0, dot));
        addSpace(nameSpacePath);
    }
    return merged;
}

}  // namespace common
