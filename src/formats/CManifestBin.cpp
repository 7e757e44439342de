/*
 * Reads a manifest image into a private copy and validates it completely in the constructor, so
 * later lookups can read fields without bounds checks. The constructor checks the version and the
 * declared size, copies the declared bytes and verifies the checksum. It then calls CheckLayout,
 * which also sets the table pointers every other method reads, marks size continuation nodes, and
 * runs CheckNames, CheckTree and CheckHashTable in that order. Path lookup normalises the path,
 * hashes its last component into a bucket and walks that bucket's chain, comparing the name and
 * the parent path; FindNodeByFileId scans the node table instead.
 */
#include "formats/CManifestBin.h"

#include <cstring>
#include <vector>

#include "core/ByteIO.h"

namespace Varn {

namespace {

// Prefix for error messages; Node(7) gives "node 7: ".
std::string Node(uint32_t uIndex) { return "node " + std::to_string(uIndex) + ": "; }

}  // namespace

CManifestBin::CManifestBin(const void* pImage, size_t uLength, uint32_t uCallerValue1, uint32_t uCallerValue2)
    : m_uCallerValue1(uCallerValue1), m_uCallerValue2(uCallerValue2) {
    const uint8_t* p = static_cast<const uint8_t*>(pImage);
    // The version is read before the header size is checked, so four bytes are the least needed to
    // reject an unknown format.
    if (p == nullptr || uLength < 4)
        throw CManifestFormatException("image of " + std::to_string(uLength) + " bytes has no format version");
    const uint32_t uVersion = common::LoadLE32(p);
    if (uVersion != cuManifestOldFormatVersion && uVersion != cuManifestFormatVersion) throw CManifestFormatException();
    // The total size field lies inside the header, so it can be read only after this check.
    if (uLength < cuManifestHeaderSize)
        throw CManifestFormatException("image of " + std::to_string(uLength) + " bytes is shorter than its " +
                                       std::to_string(cuManifestHeaderSize) + "-byte header");
    const uint32_t uTotal = common::LoadLE32(p + 4 * eManifestTotalSize);
    if (uTotal < cuManifestHeaderSize)
        throw CManifestFormatException("declared size " + std::to_string(uTotal) + " is shorter than the header");
    // Bytes beyond the declared total are never copied, so a longer buffer is accepted.
    if (uTotal > uLength)
        throw CManifestFormatException("declared size " + std::to_string(uTotal) + " exceeds the " +
                                       std::to_string(uLength) + " bytes given");
    m_pImage.reset(new uint8_t[uTotal]);
    std::memcpy(m_pImage.get(), p, uTotal);
    // Nothing but the header's sizes is trusted before the checksum matches.
    if (ManifestImageChecksum(m_pImage.get(), uTotal) != Header(eManifestChecksum)) throw CManifestChecksumException();

    // CheckLayout must run first because it sets m_pNodes, m_pNames and the hash table pointer
    // that NodeField, HashEntry and every later check read.
    CheckLayout(uTotal);
    const uint32_t uNodes = GetNodeCount();
    // Node i + 1 holds the upper part of node i's size when bit 31 is set.
    m_Continuation.assign(uNodes, false);
    // The ++u below skips the marked node, so a continuation's own bit 31 is never taken as
    // starting another. Example: with 6 nodes and bit 31 on node 3, node 4 is marked and the scan
    // resumes at 5; bit 31 on node 5 throws, since there is no node 6.
    for (uint32_t u = 0; u < uNodes; ++u) {
        if ((NodeField(u, eManifestNodeSize) & cuManifestSizeContinues) == 0) continue;
        if (u + 1 >= uNodes) throw CManifestFormatException(Node(u) + "size continues past the node table");
        m_Continuation[++u] = true;
    }
    // Names and the tree are checked only after the continuation marks exist, because both treat
    // continuation nodes differently.
    CheckNames();
    CheckTree();
    CheckHashTable();
}

CManifestBin::~CManifestBin() = default;

uint32_t CManifestBin::Header(EManifestHeaderField field) const noexcept {
    return common::LoadLE32(m_pImage.get() + 4 * size_t(field));
}

uint32_t CManifestBin::NodeField(uint32_t uIndex, EManifestNodeField field) const noexcept {
    // Unchecked read; callers pass indices already checked against the node count.
    return common::LoadLE32(m_pNodes + size_t(uIndex) * cuManifestNodeSize + 4 * size_t(field));
}

// uIndex counts the bucket heads first and then the chain entries, so it runs up to bucket count
// plus node count.
uint32_t CManifestBin::HashEntry(uint64_t uIndex) const noexcept { return common::LoadLE32(m_pHashTable + 4 * uIndex); }

void CManifestBin::CheckLayout(size_t uTotal) {
    const uint32_t uNodes = GetNodeCount();
    const uint32_t uBuckets = Header(eManifestBucketCount);
    if (uNodes == 0) throw CManifestFormatException("no nodes (not even the root)");
    // Lookups pick a bucket by masking the hash with count - 1, which needs a power of two; 8 & 7
    // is 0 and passes, 6 & 5 is 4 and fails.
    if (uBuckets == 0 || (uBuckets & (uBuckets - 1)) != 0)
        throw CManifestFormatException("bucket count " + std::to_string(uBuckets) + " is not a power of two");
    // Sizes are summed in 64 bits so large counts from the header cannot wrap around and slip past
    // the comparison with uTotal.
    const uint64_t uNodeTable = uint64_t(uNodes) * cuManifestNodeSize;
    const uint64_t uNames = Header(eManifestNameBlockSize);
    // One 4-byte head per bucket, followed by one 4-byte chain entry per node.
    const uint64_t uHash = 4 * (uint64_t(uBuckets) + uNodes);
    const uint64_t uTrailing = 4 * uint64_t(Header(eManifestTrailingCount));
    const uint64_t uNeeded = cuManifestHeaderSize + uNodeTable + uNames + uHash + uTrailing;
    if (uNeeded > uTotal)
        throw CManifestFormatException("its tables need " + std::to_string(uNeeded) + " bytes but the image has " +
                                       std::to_string(uTotal));
    // The tables follow the header back to back: nodes, names, hash heads and entries, the
    // trailing table, then whatever remains up to the declared size.
    m_pNodes = m_pImage.get() + cuManifestHeaderSize;
    m_pNames = reinterpret_cast<const char*>(m_pNodes + uNodeTable);
    m_pHashTable = m_pNodes + uNodeTable + uNames;
    m_pTrailingTable = m_pHashTable + uHash;
    m_pRemainder = m_pTrailingTable + uTrailing;
}

void CManifestBin::CheckNames() const {
    const uint32_t uNames = Header(eManifestNameBlockSize);
    for (uint32_t u = 0; u < GetNodeCount(); ++u) {
        const uint32_t uOffset = NodeField(u, eManifestNodeNameOffset);
        // The offset must lie strictly inside the block, so memchr has at least one byte to
        // search.
        if (uOffset >= uNames)
            throw CManifestFormatException(Node(u) + "name offset " + std::to_string(uOffset) +
                                           " is beyond the name block of " + std::to_string(uNames) + " bytes");
        // The search stops at the block's end, so every name, including the root's and each
        // continuation's, is known to be zero-terminated inside the block.
        const void* pEnd = std::memchr(m_pNames + uOffset, 0, uNames - uOffset);
        if (pEnd == nullptr) throw CManifestFormatException(Node(u) + "name runs past the end of the name block");
        // The root's name is not part of any path, and continuation nodes
        // name nothing.
        if (u == 0 || m_Continuation[u]) continue;
        std::string reason = CheckManifestNodeName(m_pNames + uOffset);
        if (!reason.empty()) throw CManifestFormatException(Node(u) + reason);
    }
}

void CManifestBin::CheckTree() const {
    const uint32_t uNodes = GetNodeCount();
    // FullPath stops at the node without a parent, and lookups skip such nodes, so the root must
    // have no parent and no sibling.
    if (NodeField(0, eManifestNodeParent) != cuManifestNoParent)
        throw CManifestFormatException("the root (node 0) has parent " +
                                       std::to_string(NodeField(0, eManifestNodeParent)));
    if (NodeField(0, eManifestNodeNextSibling) != 0) throw CManifestFormatException("the root (node 0) has a sibling");
    if ((NodeField(0, eManifestNodeFlags) & cuManifestNodeIsFile) != 0)
        throw CManifestFormatException("the root (node 0) is a file");

    // Walks the child and sibling links from the root without recursion;
    // every node must be met exactly once, under the parent it names.
    std::vector<bool> reached(uNodes);
    reached[0] = true;
    // Only nodes with a first child are pushed, and each node is reached once, so each directory
    // is pushed at most once.
    std::vector<uint32_t> directories{0};
    while (!directories.empty()) {
        const uint32_t uDirectory = directories.back();
        directories.pop_back();
        uint32_t uFrom = uDirectory;
        const char* pszLink = "first child";
        // Link 0 ends a list, which is why the root can never be a child or a sibling. A node's
        // sibling is read only after that node passed the checks below.
        for (uint32_t uLink = NodeField(uDirectory, eManifestNodeFirstChild); uLink != 0;
             uLink = NodeField(uLink, eManifestNodeNextSibling)) {
            const std::string where = Node(uFrom) + pszLink + " " + std::to_string(uLink);
            // The range check comes first because the continuation mark, the reached mark and
            // NodeField all index by uLink.
            if (uLink >= uNodes) throw CManifestFormatException(where + " is outside the node table");
            if (m_Continuation[uLink]) throw CManifestFormatException(where + " is a size continuation node");
            // A node is marked on first arrival, so a sibling list that loops back is caught here,
            // and the whole walk takes at most node-count steps.
            if (reached[uLink]) throw CManifestFormatException(where + " is reached twice (a cycle)");
            reached[uLink] = true;
            // Matching the parent field to the linking directory makes every parent chain lead
            // back to the root, which FullPath and lookups rely on.
            if (NodeField(uLink, eManifestNodeParent) != uDirectory)
                throw CManifestFormatException(Node(uLink) + "parent " +
                                               std::to_string(NodeField(uLink, eManifestNodeParent)) +
                                               " but it is linked under node " + std::to_string(uDirectory));
            if (NodeField(uLink, eManifestNodeFirstChild) != 0) {
                if ((NodeField(uLink, eManifestNodeFlags) & cuManifestNodeIsFile) != 0)
                    throw CManifestFormatException(Node(uLink) + "a file with children");
                directories.push_back(uLink);
            }
            uFrom = uLink;
            pszLink = "next sibling";
        }
    }
    // Every ordinary node must have been reached. A continuation node needs a parent that is
    // either none or an in-range ordinary node, and it may have no links of its own.
    for (uint32_t u = 0; u < uNodes; ++u) {
        if (!m_Continuation[u]) {
            if (!reached[u]) throw CManifestFormatException(Node(u) + "not linked into the tree");
            continue;
        }
        const uint32_t uParent = NodeField(u, eManifestNodeParent);
        if (uParent != cuManifestNoParent && (uParent >= uNodes || m_Continuation[uParent]))
            throw CManifestFormatException(Node(u) + "size continuation with parent " + std::to_string(uParent) +
                                           " outside the tree");
        if (NodeField(u, eManifestNodeNextSibling) != 0 || NodeField(u, eManifestNodeFirstChild) != 0)
            throw CManifestFormatException(Node(u) + "size continuation with sibling or child links");
    }
}

void CManifestBin::CheckHashTable() const {
    const uint32_t uNodes = GetNodeCount();
    const uint64_t uBuckets = Header(eManifestBucketCount);
    // Heads occupy global indices 0 to uBuckets - 1; chain entries occupy uBuckets to uEntries -
    // 1.
    const uint64_t uEntries = uBuckets + uNodes;
    // A chain runs forward to an entry with the end bit, so every head must
    // lie at or before the last such entry.
    uint64_t uLastEnd = 0;
    bool bAnyEnd = false;
    // Every chain entry must name an in-range node, because lookups read that node's fields
    // unchecked.
    for (uint64_t k = uBuckets; k < uEntries; ++k) {
        const uint32_t uEntry = HashEntry(k);
        if ((uEntry & ~cuManifestChainEnd) >= uNodes)
            throw CManifestFormatException("hash entry " + std::to_string(k) + " names node " +
                                           std::to_string(uEntry & ~cuManifestChainEnd) + " outside the node table");
        if ((uEntry & cuManifestChainEnd) != 0) {
            uLastEnd = k;
            bAnyEnd = true;
        }
    }
    for (uint64_t h = 0; h < uBuckets; ++h) {
        const uint32_t uHead = HashEntry(h);
        if (uHead == cuManifestEmptyBucket) continue;
        const std::string where = "hash bucket " + std::to_string(h) + ": head " + std::to_string(uHead);
        // A head is a global index into the chain entries; with 4 buckets and 3 nodes, a head must
        // lie between 4 and 6.
        if (uHead < uBuckets || uHead >= uEntries) throw CManifestFormatException(where + " is outside the chain entries");
        // A lookup walks forward from the head until it meets an end bit, so a head after the last
        // end bit would run off the table.
        if (!bAnyEnd || uHead > uLastEnd) throw CManifestFormatException(where + " starts a chain without an end");
    }
}

CManifestIterator CManifestBin::GetIterator(uint32_t uIndex) const {
    if (uIndex >= GetNodeCount()) return {};
    return CManifestIterator(m_pNodes, m_pNames, uIndex, m_uCallerValue1, m_uCallerValue2);
}

CManifestIterator CManifestBin::GetIterator(const std::string& path) const { return GetIterator(path.c_str()); }

CManifestIterator CManifestBin::GetIterator(const char* pszPath) const {
    std::string path;
    if (pszPath == nullptr || !NormalisePath(pszPath, path)) return {};
    if (path.empty()) return GetIterator(0u);
    // The path is split at its last separator; "Bin\.\Tool.EXE" normalises to "bin\tool.exe",
    // giving directory "bin" and name "tool.exe". A top-level name gets directory "".
    const size_t uSplit = path.rfind('\\');
    const std::string directory = uSplit == std::string::npos ? "" : path.substr(0, uSplit);
    const std::string name = uSplit == std::string::npos ? path : path.substr(uSplit + 1);

    // Only the last component is hashed, so equal names in different directories share a chain and
    // are told apart by the parent path check.
    const uint32_t uBucket = ManifestNameHash(name) & (Header(eManifestBucketCount) - 1);
    const uint32_t uHead = HashEntry(uBucket);
    if (uHead == cuManifestEmptyBucket) return {};
    // CheckHashTable guarantees an end bit at or after the head, so this loop stops inside the
    // table.
    for (uint64_t k = uHead;; ++k) {
        const uint32_t uEntry = HashEntry(k);
        const uint32_t uIndex = uEntry & ~cuManifestChainEnd;
        const uint32_t uParent = NodeField(uIndex, eManifestNodeParent);
        // The root has no parent and is skipped. The name and the parent's full path are
        // lower-cased before being compared with the already lower-cased parts.
        if (uParent != cuManifestNoParent && LowerAscii(m_pNames + NodeField(uIndex, eManifestNodeNameOffset)) == name &&
            LowerAscii(GetIterator(uParent).FullPath()) == directory)
            return GetIterator(uIndex);
        if ((uEntry & cuManifestChainEnd) != 0) return {};
    }
}

bool CManifestBin::NormalisePath(const char* pszPath, std::string& normalised) {
    const std::string lower = LowerAscii(pszPath);
    std::vector<std::string> components;
    size_t uStart = 0;
    // The <= takes the component after the last separator, even when it is empty. Example:
    // "a\.\b\..\c" yields "a\c", while "..\x" returns false.
    while (uStart <= lower.size()) {
        size_t uEnd = lower.find('\\', uStart);
        if (uEnd == std::string::npos) uEnd = lower.size();
        std::string component = lower.substr(uStart, uEnd - uStart);
        uStart = uEnd + 1;
        // Empty components, from doubled, leading or trailing separators, are dropped just like
        // ".".
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (components.empty()) return false;
            components.pop_back();
            continue;
        }
        components.push_back(std::move(component));
    }
    normalised.clear();
    for (const std::string& component : components) {
        if (!normalised.empty()) normalised += '\\';
        normalised += component;
    }
    return true;
}

bool CManifestBin::FindNodeByFileId(uint32_t uFileId, uint32_t& uIndex) const noexcept {
    // Returns the lowest matching index; the root can match, and continuation nodes are skipped.
    for (uint32_t u = 0; u < GetNodeCount(); ++u) {
        if (!m_Continuation[u] && NodeField(u, eManifestNodeFileId) == uFileId) {
            uIndex = u;
            return true;
        }
    }
    return false;
}

}  // namespace Varn
