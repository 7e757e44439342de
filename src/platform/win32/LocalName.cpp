#include "platform/LocalName.h"

#include "core/PortableName.h"

namespace platform {

std::string LocalNameProblem(std::string_view component) { return common::WindowsNameProblem(component); }

size_t LocalNameLength(std::string_view component) {
    // A lead byte starts a character; one of four bytes (0xF0 and up) is a
    // surrogate pair.
    size_t uUnits = 0;
    for (unsigned char c : component) {
        if ((c & 0xC0) == 0x80) continue;
        uUnits += c >= 0xF0 ? 2 : 1;
    }
    return uUnits;
}

}  // namespace platform
