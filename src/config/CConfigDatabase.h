// Typed lookups over configuration pairs.
//
// CConfigTree holds the namespaces (CHierarchicalNamedArgs) by shared pointer.
// CConfigDatabase is built from configuration text or from a file and answers
// string, signed, unsigned and boolean queries by dotted name
// ("net.sub.Timeout": the part after the last dot is the name, the part before
// it the namespace path, no dot means the root namespace). A lookup merges the
// namespace path (see CHierarchicalNamedArgs::Merged).
//
// Getters return true when the name is defined with a non-empty value and
// store it through the out pointer, which may be null to only test whether
// the name is defined. Besides that, they throw:
//   CNamedArgsInsertException  the namespaces on the path define the name twice
//                              without the "!" marker;
//   CRuntimeError              "Bad HierarhicalNamedArgs namespace name: ..."
//                              for a path beginning or ending with ".", and
//                              "Bad number string: '<v>' is not a unsigned
//                              number" / "... is not a signed number".
//
// Thread-safety: lookups and setters may run on any thread; they take the
// tree's reader/writer lock (setters exclusively).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "config/CHierarchicalNamedArgs.h"

namespace common {

class CConfigTree {
public:
    CConfigTree();
    explicit CConfigTree(std::shared_ptr<CHierarchicalNamedArgs> pArgs);
    CConfigTree(const CConfigTree&) = delete;
    CConfigTree& operator=(const CConfigTree&) = delete;
    virtual ~CConfigTree();

    // A copy of every namespace and pair, taken under the lock.
    CHierarchicalNamedArgs Snapshot() const;

protected:
    std::shared_ptr<CHierarchicalNamedArgs> m_pArgs;
    mutable std::shared_mutex m_Lock;
};

class CConfigDatabase : public CConfigTree {
public:
    // bIsFile false: textOrFileName is configuration text. bIsFile true: it is
    // the name of a file to read; throws CRuntimeError
    // "Failed to open config file <name>" (cut to 256 characters) when it
    // cannot be opened. Format errors throw the exceptions of
    // CHierarchicalNamedArgs::LoadStream; those of a file name it and the
    // line: "<name> line <n>: Missing value in line: A=".
    CConfigDatabase(const std::string& textOrFileName, bool bIsFile);
    ~CConfigDatabase() override;

    // A new database whose root namespace holds the merged arguments of the
    // namespace path.
    virtual std::shared_ptr<CConfigDatabase> GetSubDatabase(const std::string& nameSpacePath) const;

    virtual bool GetString(const std::string& name, std::string* pValue) const;
    // Whole value in base 10, within the range of the type.
    virtual bool GetSignedNumber(const std::string& name, int32_t* pValue) const;
    virtual bool GetUnsignedNumber(const std::string& name, uint32_t* pValue) const;
    // True exactly for "on", "yes" and "1" (case-sensitive); false for any
    // other defined value.
    virtual bool GetBoolean(const std::string& name, bool* pValue) const;

    // Change only the in-memory copy. The name is dotted as for the getters;
    // an existing value of the name in that namespace is replaced.
    virtual void SetString(const std::string& name, const std::string& value);
    // Stored as its decimal text.
    virtual void SetUnsignedNumber(const std::string& name, uint32_t uValue);

protected:
    explicit CConfigDatabase(std::shared_ptr<CHierarchicalNamedArgs> pArgs);
};

}  // namespace common
