// korvo inspect manifest FILE: shows a binary manifest's header fields and its
// tree, one node per line with size, file id and flags, indented by depth.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "formats/CManifestBin.h"

namespace {

using Varn::CManifestIterator;

// Parses the manifest, prints its header fields, then walks the node tree from index 0 and prints
// one line per node.
int Run(const std::string& file) {
    const std::vector<uint8_t> bytes = korvo::ReadInputFile(file);
    std::unique_ptr<Varn::CManifestBin> pManifest;
    try {
        pManifest = std::make_unique<Varn::CManifestBin>(bytes.data(), bytes.size());
    } catch (const Varn::CManifestBinException& e) {
        throw std::runtime_error(file + " is not a valid manifest: " + e.what());
    }
    const Varn::CManifestBin& manifest = *pManifest;
    // Every header field is printed as an unsigned value, however it is stored.
    auto field = [&](Varn::EManifestHeaderField f) { return unsigned(manifest.GetHeaderField(f)); };
    std::printf("manifest: %s\n", korvo::Printable(file).c_str());
    std::printf("format version %u, %u nodes, %u bytes, name block %u bytes, %u hash buckets, %u trailing entries\n",
                field(Varn::eManifestFormatVersion), field(Varn::eManifestNodeCount), field(Varn::eManifestTotalSize),
                field(Varn::eManifestNameBlockSize), field(Varn::eManifestBucketCount),
                field(Varn::eManifestTrailingCount));
    std::printf("fingerprint 0x%08x, checksum 0x%08x, flags 0x%08x%s\n", field(Varn::eManifestFingerprint),
                field(Varn::eManifestChecksum), field(Varn::eManifestFlags),
                manifest.DeleteLocalDepotOnVersionChange() ? " (delete the local depot on a version change)" : "");
    // These fields are fetched by number and printed without names.
    std::printf("fields 1, 2, 4, 5, 10: %u %u %u %u %u\n", unsigned(manifest.GetHeaderField(1)),
                unsigned(manifest.GetHeaderField(2)), unsigned(manifest.GetHeaderField(4)),
                unsigned(manifest.GetHeaderField(5)), unsigned(manifest.GetHeaderField(10)));
    std::printf("%14s %10s %-10s  %s\n", "size", "file id", "flags", "name (directories end in \\)");

    // Depth-first in manifest order without recursion: the reader has made
    // sure the links form a tree, but it may be deep.
    std::vector<std::pair<CManifestIterator, size_t>> stack{{manifest.GetIterator(0u), 0}};
    while (!stack.empty()) {
        // The pair is copied out before pop_back, so removing it from the stack cannot leave
        // dangling references.
        const auto [it, uDepth] = stack.back();
        stack.pop_back();
        // Node 0 is the root and prints as "(root)"; a directory name gets a trailing backslash.
        const std::string name = it.GetIndex() == 0 ? "(root)" : korvo::Printable(it.GetName()) + (it.IsDir() ? "\\" : "");
        std::printf("%14llu %10u 0x%08x  %s%s\n", static_cast<unsigned long long>(it.GetSize()), unsigned(it.GetFileId()),
                    unsigned(it.GetFlags()), std::string(2 * uDepth, ' ').c_str(), name.c_str());
        CManifestIterator next = it;
        // The sibling is pushed before the child, so the child is popped first. For a root with
        // children A and B, where A has a child C, the order is root, A, C, B. The root's own
        // siblings are never followed.
        if (it.GetIndex() != 0 && next.MoveToNextSibling()) stack.emplace_back(next, uDepth);
        CManifestIterator child = it;
        // A child is pushed one level deeper; its siblings stay at that same depth when they are
        // pushed later.
        if (child.MoveToFirstChild()) stack.emplace_back(child, uDepth + 1);
    }
    return 0;
}

korvo::CCommandRegistrar s_InspectManifest("inspect", [](CLI::App& inspect, int& exitCode) {
    auto* command = inspect.add_subcommand(
        "manifest", "Show a binary depot manifest: header fields, then the tree with each node's size, file id and "
                    "flags");
    auto file = std::make_shared<std::string>();
    command->add_option("FILE", *file, "The manifest file")->required();
    command->callback([&exitCode, file] { exitCode = Run(*file); });
});

}  // namespace
