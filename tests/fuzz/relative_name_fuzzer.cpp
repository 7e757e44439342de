// Names from packages, manifest files and the checksum record: every input is
// either refused with a reason, or accepted with a normal form that is
// accepted again unchanged, holds no control character, no "\", no empty,
// "." or ".." component, and differs from the input only where a "\" became
// a "/".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/RelativeName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    std::string normalised;
    std::vector<std::string> components;
    std::string why = common::NormaliseRelativeName(name, normalised, &components);
    if (!why.empty()) {
        if (!normalised.empty() || !components.empty()) __builtin_trap();
        return 0;
    }
    if (normalised.size() != name.size() || normalised.empty()) __builtin_trap();
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(normalised[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') __builtin_trap();
        if (normalised[i] != name[i] && !(name[i] == '\\' && normalised[i] == '/')) __builtin_trap();
    }
    for (const std::string& component : components)
        if (component.empty() || component == "." || component == "..") __builtin_trap();
    std::string again;
    if (!common::NormaliseRelativeName(normalised, again).empty() || again != normalised) __builtin_trap();
    return 0;
}
