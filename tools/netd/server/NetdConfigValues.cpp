#include "server/NetdConfigValues.h"

#include <charconv>

#include "core/CRuntimeError.h"
#include "server/CNetdContext.h"

namespace netd {

namespace {

[[noreturn]] void ThrowNotANumber(const std::string& what, const std::string& text) {
    throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + what + " is not an unsigned number: " + text);
}

}  // namespace

uint32_t ParseConfigU32(const std::string& what, const std::string& text) {
    uint32_t value = 0;
    const char* pEnd = text.data() + text.size();
    auto [pStop, error] = std::from_chars(text.data(), pEnd, value);
    if (text.empty() || error != std::errc() || pStop != pEnd) ThrowNotANumber(what, text);
    return value;
}

uint32_t ParseLenientConfigU32(const std::string& what, const std::string& text) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 10);
    } catch (...) {
        used = 0;
    }
    if (text.empty() || used != text.size() || text[0] == '-' || value > 0xFFFFFFFFul) ThrowNotANumber(what, text);
    return static_cast<uint32_t>(value);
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
