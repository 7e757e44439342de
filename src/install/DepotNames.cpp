/*
 * Turns manifest paths into local names and checks, before anything is created, that a whole
 * manifest can be installed. CheckManifestPaths walks the manifest tree recursively from node 0
 * through CollectRefusedPaths, which skips excluded paths and encrypted files and judges every
 * other path with InstallPathProblem. Paths a directory names twice are gathered separately. Both
 * lists become one error message. The copy-name helpers count the existing "Copy … of" back-ups of
 * a file and name the next one.
 */
#include "install/DepotNames.h"

#include <algorithm>
#include <set>

#include "formats/CManifestBin.h"
#include "formats/ExcludeList.h"
#include "core/CRuntimeError.h"
#include "core/RelativeName.h"

namespace Varn {

namespace {

// One refused path, in the manifest's backslash form, with the reason the rule gave.
struct CRefusedPath {
    std::string path;
    std::string why;
};

// Collects the refused paths below the directory node uIndex, as the
// installer walks it, and the paths named a second time (the second entry
// is skipped with everything below it).
void CollectRefusedPaths(const CManifestBin& manifest, uint32_t uIndex, bool bLowerCase,
                         const std::vector<std::string>& excludePatterns, const LocalNameRule& rule,
                         std::vector<CRefusedPath>& refused, std::vector<std::string>& twice) {
    CManifestIterator node = manifest.GetIterator(uIndex);
    // A node that is invalid or has no children adds nothing.
    if (!node.IsValid() || !node.MoveToFirstChild()) return;
    // The installed names of this directory so far (its entries are siblings,
    // so the paths differ in their last component only).
    std::set<std::string> seen;
    do {
        // With bLowerCase, "Data\A.BIN" and "data\a.bin" both become "data\a.bin", so seen catches
        // them as one name.
        const std::string relative = bLowerCase ? LowerCaseAscii(node.FullPath()) : node.FullPath();
        // Skipping here also skips the whole subtree, because the recursion below is never
        // reached.
        if (IsExcluded(relative, excludePatterns)) continue;
        // Encrypted files are never created, so their names are not checked.
        if (node.IsFile() && node.IsEncrypted()) continue;
        if (std::string why = InstallPathProblem(relative, rule); !why.empty()) {
            // Whatever lies below a refused directory is refused with it.
            refused.push_back({relative, std::move(why)});
            continue;
        }
        // set::insert reports an existing name; the first entry stays and the second is listed
        // without walking its subtree.
        if (!seen.insert(relative).second) {
            twice.push_back(relative);
            continue;
        }
        if (node.IsDir())
            CollectRefusedPaths(manifest, node.GetIndex(), bLowerCase, excludePatterns, rule, refused, twice);
    } while (node.MoveToNextSibling());
}

}  // namespace

// Only 'A' to 'Z' change, so bytes above 0x7F, such as those of UTF-8 names, are kept as they are.
std::string LowerCaseAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

std::string LocalNameOfManifestPath(const std::string& manifestPath) {
    std::string normalised;
    // A non-empty result is the reason the path was refused; normalised is used only when it is
    // empty.
    const std::string refusal = common::NormaliseRelativeName(manifestPath, normalised);
    if (!refusal.empty())
        throw common::CRuntimeError("Manifest path " + common::PrintableName(manifestPath) + " refused: " + refusal);
    return normalised;
}

std::string InstallPathProblem(const std::string& manifestPath, const LocalNameRule& rule) {
    std::string normalised;
    std::vector<std::string> components;
    // The components filled in here are the ones each checked by the file system's rule.
    if (std::string why = common::NormaliseRelativeName(manifestPath, normalised, &components); !why.empty())
        return why;
    // The first component the rule refuses decides the reason returned.
    for (const std::string& component : components)
        if (std::string why = rule(component); !why.empty()) return why;
    return "";
}

void CheckManifestPaths(const CManifestBin& manifest, uint32_t uDepotId, bool bLowerCase,
                        const std::vector<std::string>& excludePatterns, const LocalNameRule& rule) {
    std::vector<CRefusedPath> refused;
    std::vector<std::string> twice;
    CollectRefusedPaths(manifest, 0, bLowerCase, excludePatterns, rule, refused, twice);
    // A list of paths, cut after cuMaxListedRefusedPaths.
    auto list = [](size_t uCount, const auto& item) {
        std::string text;
        // With 25 refused paths, the first 20 are joined with "; ", followed by "; and 5 more".
        for (size_t i = 0; i < uCount && i < cuMaxListedRefusedPaths; ++i) text += (i == 0 ? "" : "; ") + item(i);
        if (uCount > cuMaxListedRefusedPaths)
            text += "; and " + std::to_string(uCount - cuMaxListedRefusedPaths) + " more";
        return text;
    };
    auto shown = [](std::string path) {
        // Messages show paths with "/" even though the manifest uses "\".
        std::replace(path.begin(), path.end(), '\\', '/');
        return common::PrintableName(path);
    };
    std::string message;
    if (!refused.empty())
        message = "Depot " + std::to_string(uDepotId) + " holds names this system cannot hold: " +
                  list(refused.size(), [&](size_t i) { return shown(refused[i].path) + " (" + refused[i].why + ")"; });
    if (!twice.empty())
        message += std::string(message.empty() ? "" : ". ") + "The manifest of depot " + std::to_string(uDepotId) +
                   " names each of these twice: " + list(twice.size(), [&](size_t i) { return shown(twice[i]); });
    if (!message.empty()) throw common::CRuntimeError(message);
}

size_t CountBackupCopies(const std::vector<std::string>& names, const std::string& leaf) {
    static const std::string cPrefix = "copy";
    const std::string lowerLeaf = LowerCaseAscii(leaf);
    return size_t(std::count_if(names.begin(), names.end(), [&](const std::string& name) {
        // A name too short to hold "copy" and the leaf cannot match; this also keeps the suffix
        // comparison inside the string.
        if (name.size() < cPrefix.size() + leaf.size()) return false;
        const std::string lower = LowerCaseAscii(name);
        // For leaf "a.txt", both "Copy of a.txt" and "COPY (2) OF A.TXT" match.
        return lower.compare(0, cPrefix.size(), cPrefix) == 0 &&
               lower.compare(lower.size() - lowerLeaf.size(), lowerLeaf.size(), lowerLeaf) == 0;
    }));
}

std::string BackupCopyName(const std::string& leaf, size_t uExisting) {
    // For leaf "x", 0 existing copies give "Copy of x" and 1 gives "Copy (2) of x".
    if (uExisting == 0) return "Copy of " + leaf;
    return "Copy (" + std::to_string(uExisting + 1) + ") of " + leaf;
}

}  // namespace Varn
