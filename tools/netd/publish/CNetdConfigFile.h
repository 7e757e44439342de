// Edits the netd.cfg of a network root line by line, so that every line a
// change does not touch (comments, order, quoting) stays as the operator
// wrote it.
//
// A namespace line is "<namespace> name=value ..."; one namespace may span
// several lines. Set replaces the value where a line of the namespace holds
// the name, else appends a line of its own. Save checks that the whole text
// still loads as netd.cfg (and that no line reaches the length at which
// reading stops) before it replaces the file in one step.
//
// Throws common::CRuntimeError for an unreadable or unwritable file, a value
// the syntax cannot hold, and the configuration reader's exceptions for
// text that does not load. A value object; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netd {

// "App.<id>", the namespace of netd.cfg that describes an application or a
// depot.
std::string AppNamespace(uint32_t uAppId);

class CNetdConfigFile {
public:
    // Reads the file; it must exist.
    explicit CNetdConfigFile(std::string path);
    // ROOT/netd.cfg of a network root; throws "<file> does not exist
    // (korvo-netd keygen ROOT makes a network root)" when there is none.
    static CNetdConfigFile OfNetworkRoot(const std::string& root);

    const std::string& Path() const noexcept { return m_Path; }
    std::string Text() const;

    // Whether any line names the namespace.
    bool HasNamespace(const std::string& nameSpace) const;
    // Throws "Unknown depot <id>: ..." unless a line names App.<id>.
    void RequireDepot(uint32_t uDepotId) const;
    // The value the namespace's own lines give the name (a "!"-marked
    // definition included); nullopt when none does.
    std::optional<std::string> Get(const std::string& nameSpace, const std::string& name) const;
    void Set(const std::string& nameSpace, const std::string& name, const std::string& value);
    // Appends "<namespace> name=value ..." with each value formatted.
    void AppendLine(const std::string& nameSpace, const std::vector<std::pair<std::string, std::string>>& pairs);

    // Throws what Save would for the text as it stands, without writing.
    void Check() const;
    void Save() const;

    // A value as the syntax writes it: as it is, or quoted when it holds
    // blanks or quotes or is empty, with "%" doubled at its start so that it
    // is not read as an environment variable. Throws for a control character
    // a value with both kinds of quote, or one that starts with "#".
    static std::string FormatValue(const std::string& value);

private:
    std::string m_Path;
    std::vector<std::string> m_Lines;
};

}  // namespace netd
