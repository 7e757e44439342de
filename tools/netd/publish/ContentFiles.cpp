/*
 * Decides which bare names the content servers may serve, and which names are signature companions
 * of another file.
 */
#include "publish/ContentFiles.h"

namespace netd {

bool IsServableFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x21 || c > 0x7E || c == '/' || c == '\\' || c == ':') return false;
    return true;
}

bool IsSignatureName(const std::string& name) {
    // A name equal to the suffix alone is not a signature name, because the name must be longer
    // than the suffix.
    const size_t n = std::char_traits<char>::length(cszSignatureSuffix);
    return name.size() > n && name.compare(name.size() - n, n, cszSignatureSuffix) == 0;
}

}  // namespace netd
