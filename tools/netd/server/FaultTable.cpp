/*
 * Holds the single table of named faults and answers lookups against it: by EFault for the roles,
 * by name for the --fault option and its help, and by role prefix plus text for a server's own
 * Fault setting. Each lookup scans the table in order, so a new fault needs only one entry here
 * with its EFault. Numbered rows carry their upper bound in uMaxNumber. IsKnownFaultName accepts
 * any decimal after the colon, while ParseServerFault reads the number and checks it against that
 * bound.
 */
#include "server/FaultTable.h"

#include <algorithm>
#include <utility>

#include "core/CRuntimeError.h"
#include "server/NetdConfigValues.h"

namespace netd {

namespace {

// The largest 32-bit value used as an upper bound, so any number that ParseConfigU32 can return is
// accepted.
constexpr uint32_t cuAnyU32 = 0xFFFFFFFFu;
// Upper bound for numbers that must fit in 8 bits: ":255" is accepted, ":256" is not.
constexpr uint32_t cuAnyU8 = 0xFFu;

// True only for one or more ASCII digits, so an empty suffix ("cs-cut-after:") or a sign is
// refused; the length is not bounded.
bool IsDecimal(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends ":N" to numbered faults, giving the form --help shows, e.g. "cs-cut-after:N", which
// IsKnownFaultName also accepts literally.
std::string HelpName(const CFaultEntry& entry) {
    return entry.uMaxNumber != 0 ? std::string(entry.pszName) + ":N" : std::string(entry.pszName);
}

}  // namespace

const std::vector<CFaultEntry>& FaultTable() {
    // Built once on the first call (a function-local static, so its initialization is thread-safe)
    // and never changed, so the references handed out stay valid. Rows are grouped by role; the
    // help output sorts them separately.
    static const std::vector<CFaultEntry> s_Table = {
        {EFault::eDirectoryRefuseConnection, "directory-refuse-connection", 0,
         "list a directory server that refuses connections first in the client configuration"},
        {EFault::eDirectoryRefuseVersion, "directory-refuse-version", 0,
         "list first a directory server that answers the version handshake with 0"},
        {EFault::eDirectoryStall, "directory-stall", 0, "directory servers accept, then never read or write"},
        {EFault::eDirectoryStallReply, "directory-stall-reply", 0,
         "directory servers answer the handshake, send half the reply, then stall"},

        {EFault::eConfigRefuseVersion, "config-refuse-version", 0,
         "announce first a config server that answers the version handshake with 0"},
        {EFault::eConfigBadInstanceSignature, "config-bad-instance-signature", 0,
         "hand out the instance key with a signature that does not verify"},
        {EFault::eConfigStall, "config-stall", 0, "config servers accept, then never read or write"},
        {EFault::eConfigStallReply, "config-stall-reply", 0,
         "config servers answer the handshake, send half the reply, then stall"},

        {EFault::eCsdsRefuseVersion, "csds-refuse-version", 0,
         "the content-server directory answers the version handshake with 0"},
        {EFault::eCsdsTooMany, "csds-too-many", 0, "the content-server directory lists one server more than asked for"},
        {EFault::eCsdsStall, "csds-stall", 0, "the content-server directory accepts, then never reads or writes"},
        {EFault::eCsdsStallReply, "csds-stall-reply", 0,
         "the content-server directory answers the handshake, sends half the reply, then stalls"},

        {EFault::ePcsBadSignature, "pcs-bad-signature", 0, "public content servers sign files with a key nobody trusts"},
        {EFault::ePcsZeroLength, "pcs-zero-length", 0, "public content servers announce every file with length 0"},
        {EFault::ePcsLengthMismatch, "pcs-length-mismatch", 0,
         "public content servers announce a second word one less than the length"},
        {EFault::ePcsTruncatedFile, "pcs-truncated-file", 0, "public content servers send half of each file, then close"},
        {EFault::ePcsRefuseVersion, "pcs-refuse-version", 0,
         "public content servers answer the version handshake with 0"},
        {EFault::ePcsStall, "pcs-stall", 0, "public content servers accept, then never read or write"},
        {EFault::ePcsStallReply, "pcs-stall-reply", 0,
         "public content servers answer the handshake, send half of each file reply, then stall"},

        {EFault::eCsRefuseVersion, "cs-refuse-version", 0, "content servers answer the version handshake with 0"},
        {EFault::eCsCutAfter, "cs-cut-after", cuAnyU32,
         "content servers reset each connection once N bytes of replies have gone out on it"},
        {EFault::eCsStall, "cs-stall", 0, "content servers accept, then never read or write"},
        {EFault::eCsStallReply, "cs-stall-reply", 0,
         "content servers stall halfway through the first block of a connection's first file-blocks reply"},
        {EFault::eCsCorruptBlock, "cs-corrupt-block", 0,
         "content servers flip the last byte of the first block sent on each connection"},
        {EFault::eCsCompressionType, "cs-compression-type", cuAnyU32,
         "content servers announce compression type N in file-blocks replies and send raw blocks"},
        {EFault::eCsLoginReply, "cs-login-reply", cuAnyU8, "content servers answer login with N"},
        {EFault::eCsOpenResult, "cs-open-result", cuAnyU8, "content servers answer open storage with result N"},
    };
    return s_Table;
}

// Linear scan over the table; it throws only when an EFault has no row in the table.
const CFaultEntry& FaultEntryOf(EFault eFault) {
    for (const CFaultEntry& entry : FaultTable())
        if (entry.eFault == eFault) return entry;
    throw common::CRuntimeError("fault missing from the table", common::cStaticText);
}

bool IsKnownFaultName(const std::string& name) {
    // The last colon splits the name from its number. For "cs-cut-after:100", uColon is 12, the 12
    // leading characters equal "cs-cut-after" exactly, and "100" is decimal, so the name is known.
    // Its range is not checked here.
    const size_t uColon = name.rfind(':');
    for (const CFaultEntry& entry : FaultTable()) {
        // Matches plain names and also the help form with a literal "N".
        if (name == HelpName(entry)) return true;
        if (entry.uMaxNumber != 0 && uColon != std::string::npos && name.compare(0, uColon, entry.pszName) == 0 &&
            IsDecimal(name.substr(uColon + 1)))
            return true;
    }
    return false;
}

std::string FaultHelpLines() {
    // Pairs sort by help name, then by meaning, so --help lists faults alphabetically whatever the
    // table order.
    std::vector<std::pair<std::string, std::string>> lines;
    for (const CFaultEntry& entry : FaultTable()) lines.emplace_back(HelpName(entry), entry.pszMeaning);
    std::sort(lines.begin(), lines.end());
    std::string text;
    // Each line starts with a newline and two spaces, so the text begins with a line break and can
    // follow a heading directly.
    for (const auto& [name, meaning] : lines) text += "\n  " + name + ": " + meaning;
    return text;
}

std::optional<CFaultSetting> ParseServerFault(const std::string& prefix, const std::string& text) {
    // Only a role with at least one numbered fault splits at a colon. No "pcs-" fault is numbered,
    // so "stall:1" becomes the name "pcs-stall:1", matches no row and yields nullopt rather than
    // an exception.
    bool bRoleNumbers = false;
    for (const CFaultEntry& entry : FaultTable())
        if (entry.uMaxNumber != 0 && std::string(entry.pszName).rfind(prefix, 0) == 0) bRoleNumbers = true;
    // A role without numbered faults reads the whole text as a name.
    const size_t uColon = bRoleNumbers ? text.find(':') : std::string::npos;
    // When no colon was split, substr(0, npos) keeps the whole text.
    const std::string name = prefix + text.substr(0, uColon);
    std::optional<uint32_t> number;
    // Throws rather than returning nullopt when the part after the first colon is not a 32-bit
    // unsigned decimal, e.g. "cut-after:x".
    if (uColon != std::string::npos) number = ParseConfigU32("fault " + text, text.substr(uColon + 1));
    for (const CFaultEntry& entry : FaultTable()) {
        if (name != entry.pszName) continue;
        // Whether a number is present must match whether the row is numbered, and the number must
        // not exceed the row's bound. With prefix "cs-", "login-reply:300" exceeds 255 and
        // "stall:1" carries a number its row does not take; both give nullopt.
        if (number.has_value() != (entry.uMaxNumber != 0) || (number && *number > entry.uMaxNumber)) return std::nullopt;
        return CFaultSetting{entry.eFault, number};
    }
    // No row has the prefixed name.
    return std::nullopt;
}

}  // namespace netd
