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
// Lines are counted from 1, blank and comment lines included. The line of
// every pair read by LoadText or LoadStream is kept (LineOf), so that a reader
// of the settings can say where a value it refuses was written.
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
    // exceptions of CNamedArgs::AddLine, whose messages quote the bad line.
    // With a source name (the file read) a message gains
    // "<sourceName> line <n>: " before it, the exception keeping its type
    // (CGetTokensException, CNamedArgsInsertException); without one it is
    // left as it is.
    void LoadText(const std::string& text, const std::string& sourceName = "");
    void LoadStream(std::istream& in, const std::string& sourceName = "");
    // Parses one line without its line feed (no line number is kept).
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

    // The line (from 1) of the text read by LoadText or LoadStream that
    // defined the pair stored under this name (as Entries() shows it, "!"
    // included) in the namespace; 0 when it came from elsewhere (AddLine,
    // AddArgs, FindOrCreate) or is not there.
    uint32_t LineOf(const std::string& nameSpace, const std::string& storedName) const;

private:
    void AddLineAt(const std::string& line, uint32_t uLine);

    CMap m_Spaces;
    std::map<std::string, std::map<std::string, uint32_t>> m_Lines;
};

// Splits a dotted name "a.b.Name" at its last dot into the namespace path
// ("a.b", "" without a dot) and the name. Throws CRuntimeError
// "Bad HierarhicalNamedArgs namespace name: <dottedName>" when the name ends
// with ".".
void SplitDottedName(const std::string& dottedName, std::string& nameSpacePath, std::string& name);

}  // namespace common
