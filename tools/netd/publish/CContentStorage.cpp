/*
 * Maps depot ids, versions and file ids to paths under the root's depots directory and reports
 * what is stored there. A version counts as stored only when its manifest exists and is not a
 * directory. StoredVersions lists those versions in ascending order, and Fingerprint reads one
 * word from a manifest's header.
 */
#include "publish/CContentStorage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/ByteIO.h"
#include "platform/FileSystem.h"
#include "publish/CBlockFile.h"

namespace netd {

namespace {
// The fingerprint word of the manifest header (14 u32 fields, index 12).
constexpr std::streamoff cnFingerprintOffset = 48;
}  // namespace

CContentStorage::CContentStorage(const std::string& rootDirectory) : m_Depots(rootDirectory + "/" + cszDepotsDirectory) {}

std::string CContentStorage::DepotDirectory(uint32_t uDepotId) const {
    return m_Depots + "/" + std::to_string(uDepotId);
}

std::string CContentStorage::VersionDirectory(uint32_t uDepotId, uint32_t uVersion) const {
    return DepotDirectory(uDepotId) + "/" + std::to_string(uVersion);
}

std::string CContentStorage::ManifestPath(uint32_t uDepotId, uint32_t uVersion) const {
    return VersionDirectory(uDepotId, uVersion) + "/" + cszManifestFileName;
}

std::string CContentStorage::ChecksumsPath(uint32_t uDepotId, uint32_t uVersion) const {
    return VersionDirectory(uDepotId, uVersion) + "/" + cszChecksumsFileName;
}

std::string CContentStorage::PurgeListPath(uint32_t uDepotId, uint32_t uVersion, uint32_t uOlderVersion) const {
    // Example: depot 7, version 3, older version 2 gives <depots>/7/3/purge/2.bin.
    return VersionDirectory(uDepotId, uVersion) + "/purge/" + std::to_string(uOlderVersion) + ".bin";
}

std::string CContentStorage::FilePath(uint32_t uDepotId, uint32_t uVersion, uint32_t uFileId) const {
    return VersionDirectory(uDepotId, uVersion) + "/files/" + std::to_string(uFileId);
}

std::string CContentStorage::BlockFilePath(uint32_t uDepotId, uint32_t uVersion, uint32_t uFileId) const {
    return FilePath(uDepotId, uVersion, uFileId) + cszBlockFileSuffix;
}

bool CContentStorage::Holds(uint32_t uDepotId, uint32_t uVersion) const {
    std::string path = ManifestPath(uDepotId, uVersion);
    return platform::FileExists(path) && !platform::IsDirectory(path);
}

std::vector<uint32_t> CContentStorage::StoredVersions(uint32_t uDepotId) const {
    namespace fs = std::filesystem;
    std::vector<uint32_t> versions;
    std::error_code ec;
    // Any iteration error ends the loop quietly, so a missing depot directory yields an empty
    // list.
    for (fs::directory_iterator it(DepotDirectory(uDepotId), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        unsigned long long value = std::stoull(name);
        // Ten digits can exceed 0xFFFFFFFF (e.g. 4294967296), hence the range check; the round
        // trip through to_string rejects leading zeros such as 007.
        if (value > 0xFFFFFFFFull || std::to_string(value) != name) continue;
        if (Holds(uDepotId, static_cast<uint32_t>(value))) versions.push_back(static_cast<uint32_t>(value));
    }
    // Directory order is unspecified, so the list is sorted.
    std::sort(versions.begin(), versions.end());
    return versions;
}

uint32_t CContentStorage::Fingerprint(uint32_t uDepotId, uint32_t uVersion) const {
    std::ifstream in(ManifestPath(uDepotId, uVersion), std::ios::binary);
    uint8_t word[4];
    // A missing or short manifest returns 0, so a zero result can also mean the header could not
    // be read.
    if (!in.seekg(cnFingerprintOffset) || !in.read(reinterpret_cast<char*>(word), sizeof word)) return 0;
    return common::LoadLE32(word);
}

}  // namespace netd
