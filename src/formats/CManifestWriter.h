// Writing manifest images (operator side); layout in ManifestFormat.h.
//
// Directories and files are added by relative path ("\" or "/" separated);
// a parent directory must be added before what it holds, and each directory
// lists its entries in the order they were added. The image is format 4 with
// the root as node 0 (empty name), nodes in the order added, a size
// continuation node right after every file of 2^31 bytes or more, a bucket
// count of the smallest power of two not below the node count, every node
// but the root and the continuation nodes in the hash table, and no trailing
// table. Unless set, the fingerprint is the CRC-32 of the unsealed image, so
// it changes with the content.
//
// Throws common::CRuntimeError for a name CManifestBin would refuse, a
// missing parent, a name given twice in one directory (ignoring letter case,
// as lookups do) and an image beyond 4 GiB. Thread-safety: an object is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Varn {

class CManifestWriter {
public:
    explicit CManifestWriter(uint32_t uRootFileId = 0);
    virtual ~CManifestWriter();

    // uFlags must not have the file bit (cuManifestNodeIsFile) set.
    void AddDirectory(const std::string& path, uint32_t uFileId, uint32_t uFlags = 0);
    // The file bit is added to uFlags. Sizes of 2^31 or more take a size
    // continuation node.
    void AddFile(const std::string& path, uint64_t uSize, uint32_t uFileId, uint32_t uFlags = 0);

    void SetManifestFlags(uint32_t uFlags) noexcept { m_uManifestFlags = uFlags; }
    void SetFingerprint(uint32_t uFingerprint) noexcept { m_Fingerprint = uFingerprint; }

    std::vector<uint8_t> Build() const;

private:
    struct CEntry {
        std::string m_Name;
        uint64_t m_uSize = 0;
        uint32_t m_uFileId = 0;
        uint32_t m_uFlags = 0;
        size_t m_uParent = 0;  // entry index
        std::vector<size_t> m_Children;
    };
    void Add(const std::string& path, uint64_t uSize, uint32_t uFileId, uint32_t uFlags);

    std::vector<CEntry> m_Entries;  // [0] is the root
    // (parent entry, lower-cased name) -> entry
    std::map<std::pair<size_t, std::string>, size_t> m_ByName;
    uint32_t m_uManifestFlags = 0;
    std::optional<uint32_t> m_Fingerprint;
};

}  // namespace Varn
