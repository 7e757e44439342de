// Configuration pairs grouped into namespaces, and the reader of the
// configuration text.
//
// Namespace names may contain dots: a.b is a child of a. The empty name is the
// root namespace. The merged arguments of a namespace path P are those of the
// root, then of each prefix of P that ends before a ".", then of P itself,
// added in that order by the rule of CNamedArgs::Add, so a more specific
// namespace can replace a general setting only with a "!"-marked name.
//
// Text format, one line at a time (lines end with a line feed):
//   - a blank line, or one whose first token begins with "#", is skipped;
//   - when the first token is followed (after spaces and tabs) by "=", the
//     whole line is pairs of the root namespace;
//   - otherwise the first token names a namespace and the rest of the line
//     holds its pairs.
// A line of cuMaxLineLength characters or more (not counting its line feed)
// ends the reading; the lines before it are kept.
//
// A value object; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>

#include "config/CNamedArgs.h"

namespace common {

class CHierarchicalNamedArgs {
public:
    using CMap = std::map<std::string, CNamedArgs>;

    // The first line length that ends the reading.
    static constexpr size_t cuMaxLineLength = 512;

    CHierarchicalNamedArgs() = default;

    // Reads configuration text (see above) and adds its lines. Throws the
    // exceptions of CNamedArgs::AddLine, whose messages name the bad line.
    void LoadText(const std::string& text);
    void LoadStream(std::istream& in);
    // Parses one line without its line feed.
    void AddLine(const std::string& line);

    // Adds every pair of args to the namespace (created when missing).
    void AddArgs(const std::string& nameSpace, const CNamedArgs& args);

    // The merged arguments of the namespace path ("" is the root alone).
    // Throws CRuntimeError "Bad HierarhicalNamedArgs namespace name: <path>"
    // when the path begins or ends with ".", and CNamedArgsInsertException
    // when a namespace repeats a name of a more general one without "!".
    CNamedArgs Merged(const std::string& nameSpacePath) const;

    // The namespace's own pairs (not merged), or null.
    const CNamedArgs* Find(const std::string& nameSpace) const;
    // The namespace's own pairs, created empty when missing.
    CNamedArgs& FindOrCreate(const std::string& nameSpace) { return m_Spaces[nameSpace]; }

    const CMap& Spaces() const noexcept { return m_Spaces; }

private:
    CMap m_Spaces;
};

// Splits a dotted name "a.b.Name" at its last dot into the namespace path
// ("a.b", "" without a dot) and the name. Throws CRuntimeError
// "Bad HierarhicalNamedArgs namespace name: <dottedName>" when the name ends
// with ".".
void SplitDottedName(const std::string& dottedName, std::string& nameSpacePath, std::string& name);

}  // namespace common
