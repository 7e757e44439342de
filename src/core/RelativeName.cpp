/*
 * Validates a relative file name and rebuilds it with "/" between components. Checks on the whole
 * name run first; then the split refuses empty, "." and ".." components. The outputs are written
 * only on success, so a refused name leaves normalised and *pComponents untouched.
 */
#include "core/RelativeName.h"

#include "core/PrintableBytes.h"

#include <cstdio>

namespace common {

namespace {
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string NormaliseRelativeName(const std::string& name, std::string& normalised,
                                  std::vector<std::string>* pComponents) {
    if (name.empty()) return "the name is empty";
    for (unsigned char c : name)
        if (IsControl(c)) return "the name has a control character";
    if (IsSeparator(name[0])) return "the name is an absolute path";
    // Any letter followed by a colon counts, so "a:b" is refused as well as "C:x".
    if (name.size() >= 2 && name[1] == ':' && IsLetter(name[0])) return "the name has a drive prefix";
    if (IsSeparator(name.back())) return "the name is a directory";

    std::vector<std::string> components;
    size_t start = 0;
    // <= takes the text after the last separator as a component. A trailing separator was refused
    // above, so an empty component here comes from doubled separators such as "a//b". Example:
    // "a\b/c" gives a, b and c, joined as "a/b/c".
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        std::string component = name.substr(start, end - start);
        if (component.empty()) return "the name has an empty component";
        if (component == "..") return "the name has a '..' component";
        if (component == ".") return "the name has a '.' component";
        components.push_back(std::move(component));
        start = end + 1;
    }
    std::string joined;
    for (const std::string& component : components) {
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    normalised = std::move(joined);
    if (pComponents != nullptr) *pComponents = std::move(components);
    return "";
}

std::string PrintableName(const std::string& name) {
    return PrintableBytes(name, {.bUpperCaseHex = true, .bEscapeBackslash = false});
}

}  // namespace common
