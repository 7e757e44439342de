/*
 * Turns netd.cfg texts into unsigned 32-bit numbers in two forms: a strict one through
 * std::from_chars and a lenient one through std::stoul. Each form has a Read function that answers
 * nullopt and a Parse function that throws with the wording NotANumberText builds. The file also
 * collects the numbered namespaces by id and reads namespace values, with empty meaning absent.
 */
#include "server/NetdConfigValues.h"

#include <charconv>

#include "core/CRuntimeError.h"
#include "server/CNetdContext.h"

namespace netd {

namespace {

[[noreturn]] void ThrowNotANumber(const std::string& what, const std::string& text) {
    throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + NotANumberText(what, text));
}

}  // namespace

std::string NotANumberText(const std::string& what, const std::string& text) {
    return what + " is not an unsigned number: " + text;
}

std::string NotAPortText(const std::string& what, const std::string& text) { return what + " is not a port: " + text; }

std::optional<uint32_t> ReadConfigU32(const std::string& text) {
    uint32_t value = 0;
    const char* pEnd = text.data() + text.size();
    auto [pStop, error] = std::from_chars(text.data(), pEnd, value);
    // from_chars takes neither a sign nor a blank and stops at the first non-digit, so "+5" is an
    // error and "12x" leaves pStop short of the end; a value above 32 bits comes back as an error
    // too.
    if (text.empty() || error != std::errc() || pStop != pEnd) return std::nullopt;
    return value;
}

std::optional<uint32_t> ReadLenientConfigU32(const std::string& text) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        // stoul skips leading blanks and takes a sign, so " +7" gives 7 with used 3. It throws on
        // no digits or out of range, and the catch sets used to 0 so that the test below refuses
        // the text.
        value = std::stoul(text, &used, 10);
    } catch (...) {
        used = 0;
    }
    // The empty test comes first so text[0] is never read on an empty text. "-1" is refused by its
    // sign, and the range test is needed because unsigned long may be wider than 32 bits.
    if (text.empty() || used != text.size() || text[0] == '-' || value > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<uint32_t>(value);
}

uint32_t ParseConfigU32(const std::string& what, const std::string& text) {
    std::optional<uint32_t> value = ReadConfigU32(text);
    if (!value) ThrowNotANumber(what, text);
    return *value;
}

uint32_t ParseLenientConfigU32(const std::string& what, const std::string& text) {
    std::optional<uint32_t> value = ReadLenientConfigU32(text);
    if (!value) ThrowNotANumber(what, text);
    return *value;
}

std::map<uint32_t, const common::CNamedArgs*> NumberedNamespaces(const CNetdContext& context, const std::string& prefix) {
    std::map<uint32_t, const common::CNamedArgs*> spaces;
    for (const auto& [space, args] : context.Config().Spaces())
        if (space.rfind(prefix, 0) == 0) spaces[ParseConfigU32(space, space.substr(prefix.size()))] = &args;
    return spaces;
}

std::string NamespaceValue(const common::CNamedArgs& args, const char* pszName) {
    const std::string* p = args.Find(pszName);
    return p ? *p : std::string();
}

}  // namespace netd
