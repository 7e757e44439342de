// Feeds arbitrary bytes to the manifest reader: once as given, and once with
// the declared size and checksum fields made to fit, so that the checks past
// the checksum are reached. A manifest that is accepted is walked whole:
// every node's name, size and full path, moves between nodes, and lookups of
// every full path and of a path taken from the input. Malformed input must
// end in a CManifestBinException; anything else escapes and is reported.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/CManifestBin.h"
#include "core/ByteIO.h"

namespace {

void Walk(const Varn::CManifestBin& manifest, const std::string& extraPath) {
    char buffer[256];
    for (uint32_t u = 0; u < manifest.GetNodeCount(); ++u) {
        Varn::CManifestIterator it = manifest.GetIterator(u);
        const std::string path = it.FullPath();
        if (it.GetFullPath(buffer, sizeof buffer) != std::min(path.size(), sizeof buffer - 1)) __builtin_trap();
        (void)it.GetName();
        (void)it.GetSize();
        manifest.GetIterator(path);
        Varn::CManifestIterator moves = it;
        moves.MoveToFirstChild();
        moves.MoveToNextSibling();
        moves.MoveToParent();
    }
    uint32_t uIndex = 0;
    manifest.FindNodeByFileId(1, uIndex);
    manifest.GetIterator(extraPath);
}

void Read(const std::vector<uint8_t>& image, const std::string& extraPath) {
    try {
        Varn::CManifestBin manifest(image.data(), image.size());
        Walk(manifest, extraPath);
    } catch (const Varn::CManifestBinException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    // The last 32 bytes double as a path to look up.
    const size_t uPath = std::min<size_t>(size, 32);
    const std::string extraPath(reinterpret_cast<const char*>(data + size - uPath), uPath);
    Read(image, extraPath);
    if (size >= Varn::cuManifestHeaderSize && size <= 0xFFFFFFFF) {
        common::StoreLE32(image.data() + 4 * Varn::eManifestTotalSize, uint32_t(size));
        common::StoreLE32(image.data() + 4 * Varn::eManifestChecksum,
                          Varn::ManifestImageChecksum(image.data(), image.size()));
        Read(image, extraPath);
    }
    return 0;
}
