/*
 * Collects directories and files by path into an in-memory tree of entries, then lays them out in
 * Build as a manifest image of the kind CManifestBin reads. Add checks each name, resolves parents
 * through a case-insensitive (parent, name) index and appends the entry to its parent's child
 * list. Build assigns node indices, then sibling links, names, header, node records and the hash
 * table. It stores the fingerprint and only then the checksum.
 */
#include "formats/CManifestWriter.h"

#include <map>

#include "core/RelativeName.h"
#include "formats/ContentChecksums.h"
#include "formats/ManifestFormat.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace Varn {

namespace {

// Both separators split and empty components are dropped, so "a//b/" gives a and b; the appended
// "/" flushes the last component.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> components;
    std::string component;
    for (char c : path + "/") {
        if (c != '/' && c != '\\') {
            component += c;
        } else if (!component.empty()) {
            components.push_back(component);
            component.clear();
        }
    }
    return components;
}

std::string Quoted(const std::string& path) { return "'" + common::PrintableName(path) + "'"; }

}  // namespace

CManifestWriter::CManifestWriter(uint32_t uRootFileId) {
    // Entry 0 is the root with an empty name; Build writes it with no parent.
    m_Entries.push_back({"", 0, uRootFileId, 0, 0, {}});
}

CManifestWriter::~CManifestWriter() = default;

void CManifestWriter::AddDirectory(const std::string& path, uint32_t uFileId, uint32_t uFlags) {
    if ((uFlags & cuManifestNodeIsFile) != 0)
        throw common::CRuntimeError("manifest directory " + Quoted(path) + " given the file flag");
    Add(path, 0, uFileId, uFlags);
}

void CManifestWriter::AddFile(const std::string& path, uint64_t uSize, uint32_t uFileId, uint32_t uFlags) {
    // The upper part of the size, shifted right by 31, must fit a 32-bit continuation field, so
    // sizes must be below 2^63.
    if ((uSize >> 31) > 0xFFFFFFFFu) throw common::CRuntimeError("manifest file " + Quoted(path) + " is too large");
    Add(path, uSize, uFileId, uFlags | cuManifestNodeIsFile);
}

void CManifestWriter::Add(const std::string& path, uint64_t uSize, uint32_t uFileId, uint32_t uFlags) {
    std::vector<std::string> components = SplitPath(path);
    if (components.empty()) throw common::CRuntimeError("manifest entry " + Quoted(path) + " has no name");
    size_t uParent = 0;
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string& name = components[i];
        std::string reason = CheckManifestNodeName(name);
        if (!reason.empty()) throw common::CRuntimeError("manifest entry " + Quoted(path) + ": " + reason);
        // The key uses the lower-cased name, so "Bin" and "bin" in one directory count as the same
        // entry.
        auto found = m_ByName.find({uParent, LowerAscii(name)});
        // 0 can stand for not found because the root is never anyone's child.
        const size_t uFound = found == m_ByName.end() ? 0 : found->second;
        // Every component except the last must already exist, and as a directory.
        if (i + 1 < components.size()) {
            if (uFound == 0 || (m_Entries[uFound].m_uFlags & cuManifestNodeIsFile) != 0)
                throw common::CRuntimeError("manifest entry " + Quoted(path) + ": directory '" +
                                            common::PrintableName(name) + "' was not added before");
            uParent = uFound;
        } else if (uFound != 0) {
            throw common::CRuntimeError("manifest entry " + Quoted(path) + " is added twice");
        }
    }
    m_Entries.push_back({components.back(), uSize, uFileId, uFlags, uParent, {}});
    m_Entries[uParent].m_Children.push_back(m_Entries.size() - 1);
    m_ByName[{uParent, LowerAscii(components.back())}] = m_Entries.size() - 1;
}

std::vector<uint8_t> CManifestWriter::Build() const {
    // Node indices: entries in the order added, each continued size taking
    // the next index.
    std::vector<uint32_t> nodeOf(m_Entries.size());
    // Example: entries root, a 3 GiB file and a small file get nodes 0, 1 and 3; node 2 is the
    // continuation, making 4 nodes.
    uint64_t uNodes = 0;
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        nodeOf[i] = uint32_t(uNodes);
        uNodes += m_Entries[i].m_uSize >= cuManifestSizeContinues ? 2 : 1;
    }
    std::vector<uint32_t> nextSibling(m_Entries.size(), 0);
    for (const CEntry& entry : m_Entries)
        for (size_t s = 0; s + 1 < entry.m_Children.size(); ++s)
            nextSibling[entry.m_Children[s]] = nodeOf[entry.m_Children[s + 1]];
    // The smallest power of two not below the node count: 4 nodes give 4 buckets, 5 nodes give 8.
    uint64_t uBuckets = 1;
    while (uBuckets < uNodes) uBuckets <<= 1;

    // Names, each once per entry; the block is padded to whole u32.
    common::CByteWriter names;
    std::vector<uint32_t> nameOffset(m_Entries.size());
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        nameOffset[i] = uint32_t(names.Bytes().size());
        names.Append(m_Entries[i].m_Name);
        names.U8(0);
    }
    while (names.Bytes().size() % 4 != 0) names.U8(0);

    const uint64_t uTotal = cuManifestHeaderSize + uNodes * cuManifestNodeSize + names.Bytes().size() +
                            4 * (uBuckets + uNodes);
    // The total is stored in a 32-bit header field.
    if (uTotal > 0xFFFFFFFFu) throw common::CRuntimeError("manifest image would exceed 4 GiB", common::cStaticText);

    common::CByteWriter image;
    const uint32_t header[cuManifestHeaderFields] = {cuManifestFormatVersion, 0, 0, uint32_t(uNodes), 0, 0,
                                                     uint32_t(uTotal), uint32_t(names.Bytes().size()),
                                                     uint32_t(uBuckets), 0, 0, m_uManifestFlags, 0, 0};
    for (uint32_t v : header) image.LE32(v);
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        const CEntry& entry = m_Entries[i];
        const bool bContinued = entry.m_uSize >= cuManifestSizeContinues;
        const uint32_t uSizeField = bContinued ? uint32_t(entry.m_uSize & 0x7FFFFFFF) | cuManifestSizeContinues
                                               : uint32_t(entry.m_uSize);
        const uint32_t uParent = i == 0 ? cuManifestNoParent : nodeOf[entry.m_uParent];
        const uint32_t uSibling = nextSibling[i];
        const uint32_t uChild = entry.m_Children.empty() ? 0 : nodeOf[entry.m_Children.front()];
        for (uint32_t v : {nameOffset[i], uSizeField, entry.m_uFileId, entry.m_uFlags, uParent, uSibling, uChild})
            image.LE32(v);
        // The continuation shadows the file: same name, id, flags and parent,
        // no links, the upper part of the size.
        if (bContinued)
            for (uint32_t v : {nameOffset[i], uint32_t(entry.m_uSize >> 31), entry.m_uFileId, entry.m_uFlags, uParent,
                               0u, 0u})
                image.LE32(v);
    }
    image.Append(names.Bytes().data(), names.Bytes().size());

    // Hash table: chains grouped by bucket; the unused chain entries (root
    // and continuations) are single-entry chains no bucket points to.
    std::map<uint32_t, std::vector<uint32_t>> chains;
    // The root is left out of the chains, and continuations are never hashed because only entries
    // are.
    for (size_t i = 1; i < m_Entries.size(); ++i)
        chains[ManifestNameHash(m_Entries[i].m_Name) & uint32_t(uBuckets - 1)].push_back(nodeOf[i]);
    std::vector<uint32_t> heads(uBuckets, cuManifestEmptyBucket);
    std::vector<uint32_t> entries;
    for (const auto& [uBucket, nodes] : chains) {
        // Heads are global indices that count the bucket heads first, as lookups expect; std::map
        // visits buckets in ascending order, so each chain is contiguous.
        heads[uBucket] = uint32_t(uBuckets + entries.size());
        for (uint32_t uNode : nodes) entries.push_back(uNode);
        entries.back() |= cuManifestChainEnd;
    }
    while (entries.size() < uNodes) entries.push_back(cuManifestChainEnd);
    for (uint32_t v : heads) image.LE32(v);
    for (uint32_t v : entries) image.LE32(v);

    std::vector<uint8_t>& bytes = image.Bytes();
    // The CRC is taken while the fingerprint and checksum fields are still 0. The fingerprint is
    // stored before the checksum is computed, so the checksum sees the final fingerprint.
    const uint32_t uFingerprint = m_Fingerprint ? *m_Fingerprint : Crc32(0, bytes.data(), bytes.size());
    common::StoreLE32(bytes.data() + 4 * eManifestFingerprint, uFingerprint);
    common::StoreLE32(bytes.data() + 4 * eManifestChecksum, ManifestImageChecksum(bytes.data(), bytes.size()));
    return std::move(bytes);
}

}  // namespace Varn
