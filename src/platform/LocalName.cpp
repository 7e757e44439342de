#include "platform/LocalName.h"

#include <cstdint>
#include <cstdio>

namespace platform {

namespace {

// "~" and 16 hex digits: what a shortened name puts between its start and
// the suffix.
constexpr size_t cuHashMarkLength = 17;

uint64_t Fnv1a64(std::string_view text) {
    uint64_t u64Hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        u64Hash ^= c;
        u64Hash *= 0x100000001b3ull;
    }
    return u64Hash;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string NameWithSuffix(std::string_view name, std::string_view suffix) {
    const size_t uSuffix = LocalNameLength(suffix);
    if (LocalNameLength(name) + uSuffix <= cuMaxLocalNameLength) return std::string(name) + std::string(suffix);
    // The mark is ASCII: one unit per byte in either count.
    const size_t uRoom = cuMaxLocalNameLength > uSuffix + cuHashMarkLength
                             ? cuMaxLocalNameLength - uSuffix - cuHashMarkLength
                             : 0;
    // The longest start that fits, ending before a character (a start that
    // is not UTF-8 is cut anywhere but inside a sequence that looks like one).
    size_t uCut = 0;
    for (size_t uNext = 0, uLength = 0; uNext < name.size();) {
        size_t uEnd = uNext + 1;
        while (uEnd < name.size() && IsContinuationByte(name[uEnd]) && uEnd - uNext < 4) ++uEnd;
        uLength += LocalNameLength(name.substr(uNext, uEnd - uNext));
        if (uLength > uRoom) break;
        uCut = uNext = uEnd;
    }
    char mark[cuHashMarkLength + 1];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
    return std::string(name.substr(0, uCut)) + mark + std::string(suffix);
}

std::string PartFileName(const std::string& name) {
    const size_t uSlash = name.rfind('/');
    const size_t uLeaf = uSlash == std::string::npos ? 0 : uSlash + 1;
    return name.substr(0, uLeaf) + NameWithSuffix(std::string_view(name).substr(uLeaf), cszPartSuffix);
}

bool IsPartFileName(std::string_view component) {
    const std::string_view suffix = cszPartSuffix;
    return component.size() > suffix.size() &&
           component.compare(component.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace platform
