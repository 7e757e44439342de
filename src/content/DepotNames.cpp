/*
 * Derives depot names as plain string code: it lower-cases ASCII, turns a manifest path into a
 * normalised local name or throws, and counts and names backup copies of a leaf.
 */
#include "content/DepotNames.h"

#include <algorithm>

#include "core/CRuntimeError.h"
#include "core/RelativeName.h"

namespace Varn {

std::string LowerCaseAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

std::string LocalNameOfManifestPath(const std::string& manifestPath) {
    std::string normalised;
    // A non-empty result is the reason for refusing the path. Only an empty one leaves the name in
    // normalised.
    const std::string refusal = common::NormaliseRelativeName(manifestPath, normalised);
    if (!refusal.empty())
        throw common::CRuntimeError("Manifest path " + common::PrintableName(manifestPath) + " refused: " + refusal);
    return normalised;
}

size_t CountBackupCopies(const std::vector<std::string>& names, const std::string& leaf) {
    static const std::string cPrefix = "copy";
    const std::string lowerLeaf = LowerCaseAscii(leaf);
    return size_t(std::count_if(names.begin(), names.end(), [&](const std::string& name) {
        // Names shorter than the prefix plus the leaf cannot match. This also keeps the suffix
        // compare below inside the string, since lower-casing keeps sizes.
        if (name.size() < cPrefix.size() + leaf.size()) return false;
        const std::string lower = LowerCaseAscii(name);
        return lower.compare(0, cPrefix.size(), cPrefix) == 0 &&
               lower.compare(lower.size() - lowerLeaf.size(), lowerLeaf.size(), lowerLeaf) == 0;
    }));
}

std::string BackupCopyName(const std::string& leaf, size_t uExisting) {
    if (uExisting == 0) return "Copy of " + leaf;
    // With one copy present the next is "Copy (2) of leaf"; with two, "Copy (3) of leaf".
    return "Copy (" + std::to_string(uExisting + 1) + ") of " + leaf;
}

}  // namespace Varn
