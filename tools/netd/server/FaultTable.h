// The named faults of korvo-netd: every way a test may make a server
// misbehave on purpose, with its meaning, in one table.
//
// `serve --fault NAME` turns a fault on for every server of its role
// ("directory-", "config-", "csds-", "pcs-" or "cs-" at the start of NAME);
// a fault marked numbered is given with a decimal number after a colon
// ("cs-cut-after:100"). A public or content server of netd.cfg may also name
// one fault for itself alone (Fault=NAME, without the "pcs-" or "cs-"),
// which ParseServerFault reads. The roles test for a fault by its EFault.
//
// Thread-safe (constant data).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace netd {

enum class EFault {
    eDirectoryRefuseConnection,
    eDirectoryRefuseVersion,
    eDirectoryStall,
    eDirectoryStallReply,
    eConfigRefuseVersion,
    eConfigBadInstanceSignature,
    eConfigStall,
    eConfigStallReply,
    eCsdsRefuseVersion,
    eCsdsTooMany,
    eCsdsStall,
    eCsdsStallReply,
    ePcsBadSignature,
    ePcsZeroLength,
    ePcsLengthMismatch,
    ePcsTruncatedFile,
    ePcsRefuseVersion,
    ePcsStall,
    ePcsStallReply,
    eCsRefuseVersion,
    eCsCutAfter,
    eCsStall,
    eCsStallReply,
    eCsCorruptBlock,
    eCsCompressionType,
    eCsLoginReply,
    eCsOpenResult,
};

struct CFaultEntry {
    EFault eFault;
    const char* pszName;  // as --fault gives it, without a number
    // Numbered faults take ":N", N at most this; 0: the fault takes none.
    uint32_t uMaxNumber;
    const char* pszMeaning;
};

// Every fault, grouped by role.
const std::vector<CFaultEntry>& FaultTable();
const CFaultEntry& FaultEntryOf(EFault eFault);

// Whether NAME may be given to --fault: a name of the table, a numbered
// one followed by ":" and decimal digits, or as the help shows it ("NAME:N").
// Numbers are read (and their range checked) by the servers that use them.
bool IsKnownFaultName(const std::string& name);
// "  NAME: meaning" lines for --help, by name ("NAME:N" for numbered ones).
std::string FaultHelpLines();

// One fault as a server is given it, with its number when it takes one.
struct CFaultSetting {
    EFault eFault;
    std::optional<uint32_t> number;
};

// text names a fault of the role whose names start with prefix ("cs-"),
// without the prefix ("cut-after:100"); nullopt when it names none, or a
// numbered one without its number, an unnumbered one with one, or a number
// out of range. In a role that has numbered faults, what follows the first
// ":" must be a decimal number within 32 bits, else common::CRuntimeError
// "netd.cfg: fault <text> is not an unsigned number: <number>".
std::optional<CFaultSetting> ParseServerFault(const std::string& prefix, const std::string& text);

// The faults one server has, each with its number (the last one given wins).
class CFaultSet {
public:
    void Add(const CFaultSetting& setting) { m_Faults[setting.eFault] = setting.number; }
    bool Has(EFault eFault) const { return m_Faults.count(eFault) != 0; }
    std::optional<uint32_t> Number(EFault eFault) const {
        auto it = m_Faults.find(eFault);
        return it == m_Faults.end() ? std::nullopt : it->second;
    }

private:
    std::map<EFault, std::optional<uint32_t>> m_Faults;
};

}  // namespace netd
