// Where korvo-netd's content servers find the depot versions they serve.
//
//   ROOT/depots/<depot id>/<version>/manifest.bin        binary manifest image (command 4)
//   ROOT/depots/<depot id>/<version>/checksums.bin       signed checksum block (command 6)
//   ROOT/depots/<depot id>/<version>/purge/<older>.bin   purge list against an older version:
//                                                        u32 little-endian file ids (command 5)
//   ROOT/depots/<depot id>/<version>/files/<file id>     raw content of that file (command 7)
//   ROOT/depots/<depot id>/<version>/files/<file id>.blocks
//                                                        its blocks compressed at publish
//                                                        (CBlockFile.h); optional
//
// Numbers in names are decimal. A (depot, version) is stored when its
// directory holds manifest.bin; its fingerprint is the u32 little-endian at
// byte 48 of manifest.bin (0 when the image is shorter). Every file but the
// block files is sent as it is (block files supply the streams of
// file-blocks replies); the server never interprets the manifest beyond the
// fingerprint. A file id of the manifest never names a block file: the
// request's file id is a number, and "<id>.blocks" is none.
//
// Thread-safe (only reads the file system).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netd {

inline constexpr const char* cszDepotsDirectory = "depots";
// Names inside a version directory.
inline constexpr const char* cszManifestFileName = "manifest.bin";
inline constexpr const char* cszChecksumsFileName = "checksums.bin";

class CContentStorage {
public:
    // rootDirectory: the network root (the storage is its "depots" folder).
    explicit CContentStorage(const std::string& rootDirectory);

    std::string DepotDirectory(uint32_t uDepotId) const;
    std::string VersionDirectory(uint32_t uDepotId, uint32_t uVersion) const;
    std::string ManifestPath(uint32_t uDepotId, uint32_t uVersion) const;
    std::string ChecksumsPath(uint32_t uDepotId, uint32_t uVersion) const;
    std::string PurgeListPath(uint32_t uDepotId, uint32_t uVersion, uint32_t uOlderVersion) const;
    std::string FilePath(uint32_t uDepotId, uint32_t uVersion, uint32_t uFileId) const;
    std::string BlockFilePath(uint32_t uDepotId, uint32_t uVersion, uint32_t uFileId) const;

    // True when the version's manifest.bin is a regular file.
    bool Holds(uint32_t uDepotId, uint32_t uVersion) const;
    // The versions of the depot that are served, ascending: folders named by
    // a decimal number without leading zeros that Holds. Other names (the
    // hidden folders of a publish or a prune at work) are never versions.
    std::vector<uint32_t> StoredVersions(uint32_t uDepotId) const;
    // The manifest's fingerprint word; 0 when it is shorter or unreadable.
    uint32_t Fingerprint(uint32_t uDepotId, uint32_t uVersion) const;

private:
    std::string m_Depots;
};

}  // namespace netd
