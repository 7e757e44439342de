/*
 * Reads a stored manifest, collects the ids of its files and turns two such id sets into a purge
 * list. FileIdsOf feeds PurgeListBytes, which keeps the other version's ids that this version
 * lacks.
 */
#include "publish/PurgeLists.h"

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "server/WholeFiles.h"

namespace netd {

std::unique_ptr<Varn::CManifestBin> ReadStoredManifest(const std::string& path) {
    std::vector<uint8_t> image = ReadWholeFile(path);
    try {
        // Any exception from parsing the image is rethrown as a CRuntimeError that starts with the
        // path, so the message names the file.
        return std::make_unique<Varn::CManifestBin>(image.data(), image.size());
    } catch (const std::exception& e) {
        throw common::CRuntimeError(path + ": " + e.what());
    }
}

std::set<uint32_t> FileIdsOf(const Varn::CManifestBin& manifest) {
    std::set<uint32_t> ids;
    // Starts at node 1, so node 0 is never looked at; size-continuation nodes are skipped before
    // an iterator is made for them.
    for (uint32_t u = 1; u < manifest.GetNodeCount(); ++u) {
        if (manifest.IsSizeContinuation(u)) continue;
        Varn::CManifestIterator it = manifest.GetIterator(u);
        if (it.IsFile()) ids.insert(it.GetFileId());
    }
    return ids;
}

std::vector<uint8_t> PurgeListBytes(const std::set<uint32_t>& otherFiles, const std::set<uint32_t>& versionFiles) {
    common::CByteWriter purge;
    // std::set iterates in ascending order, so the list comes out sorted; e.g. other {3,5,9} and
    // version {5} give 3 then 9, 8 bytes.
    for (uint32_t uId : otherFiles)
        if (versionFiles.count(uId) == 0) purge.LE32(uId);
    return purge.Bytes();
}

}  // namespace netd
