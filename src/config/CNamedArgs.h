// One set of configuration pairs (name -> value), as read from one line or
// merged from several namespaces.
//
// Names are case-sensitive. A name may carry a leading "!", the override
// marker: a lookup of "X" also finds an entry stored as "!X", and a lookup of
// "!X" also finds "X". Adding a name that is already present (either way) is
// an error unless the new name carries the marker, in which case the new entry
// replaces the old one. So "!" marks a definition that may replace an earlier
// one, while two plain definitions of one name are an error.
//
// A value object; not synchronised (callers guard shared instances).
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "config/ConfigExceptions.h"

namespace common {

class CNamedArgs {
public:
    using CMap = std::map<std::string, std::string>;

    CNamedArgs() = default;

    // Parses one line of pairs "key=value key2='a value' ..." and adds each
    // pair (see Add). A key that begins with "#" ends the line. A value that
    // begins with "%" is substituted: "%%x" is the literal "%x", "%NAME%,def"
    // is the environment variable NAME when set, else "def" (may be empty).
    // Parsing starts at startPos (after a namespace name); messages quote the
    // whole line. Throws CNamedArgsInsertException with the line in the
    // message for a missing "=", a missing value, a badly formed "%" value or
    // a repeated name, and CGetTokensException for an unclosed quote.
    void AddLine(const std::string& line, size_t startPos = 0);

    // Adds one pair by the rule above. Throws CNamedArgsInsertException
    // "Failed to insert <name>=<value> - already defined to: <old value>".
    void Add(const std::string& name, const std::string& value);

    // Replaces the value of a name that is present (keeping the stored name,
    // marker and all), or inserts the pair. Never fails on a repeated name.
    void Set(const std::string& name, const std::string& value);

    // The value of the name (override marker toggled when the exact name is
    // absent), or null. The pointer lives until the set is next changed.
    const std::string* Find(const std::string& name) const;
    // As Find; throws CNamedArgsUndefinedNameException
    // "Tried to read undefined arg name: <name>" when absent.
    const std::string& Get(const std::string& name) const;

    bool Empty() const noexcept { return m_Args.empty(); }
    size_t Size() const noexcept { return m_Args.size(); }
    // Every entry in name order, stored names as written (marker included).
    const CMap& Entries() const noexcept { return m_Args; }

private:
    CMap::const_iterator Lookup(const std::string& name) const;

    CMap m_Args;
};

}  // namespace common
