// A manifest: one version of one depot's directory tree, read from the binary
// image a content server sends (layout in ManifestFormat.h).
//
// The constructor copies the image and checks it completely before anything
// can use it: the format version, the declared size, the checksum, then that
// every table fits the image, every name lies inside the name block and can
// name a file (not empty, ".", "..", no "/", "\" or control byte), every link
// stays inside the node table, and the child and sibling links form one tree
// from the root that the parent links agree with (no cycle, no node reached
// twice or not at all). Size continuation nodes stand outside the tree.
// Lookups and iterators can therefore never leave the image or loop.
//
// Throws CManifestFormatException ("Manifest format error", or with a reason)
// and CManifestChecksumException ("Manifest checksum failed"); see
// ManifestExceptions.h. Iterators point into the object's copy and must not
// outlive it. Thread-safety: immutable after construction, so any number of
// threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/CManifestIterator.h"
#include "formats/ManifestExceptions.h"
#include "formats/ManifestFormat.h"

namespace Varn {

class CManifestBin {
public:
    // Copies header[6] bytes of the image; the given length must cover them
    // (extra bytes are ignored). The two caller values are handed to every
    // iterator unchanged.
    CManifestBin(const void* pImage, size_t uLength, uint32_t uCallerValue1 = 0, uint32_t uCallerValue2 = 0);
    virtual ~CManifestBin();
    CManifestBin(const CManifestBin&) = delete;
    CManifestBin& operator=(const CManifestBin&) = delete;

    // An invalid iterator when uIndex is not below the node count.
    virtual CManifestIterator GetIterator(uint32_t uIndex) const;
    // Normalises the path ("\" separates, "." and ".." are resolved, letter
    // case is ignored; "/" is an ordinary character) and looks it up through
    // the hash table. An invalid iterator when it is not found or when ".."
    // leaves the root; "" is the root.
    virtual CManifestIterator GetIterator(const char* pszPath) const;
    virtual CManifestIterator GetIterator(const std::string& path) const;

    // Whether node uIndex holds the upper part of the previous node's size
    // rather than a file or directory of its own.
    bool IsSizeContinuation(uint32_t uIndex) const noexcept {
        return uIndex < m_Continuation.size() && m_Continuation[uIndex];
    }

    // Linear search of the node table (size continuations left out); false
    // when no node has the id.
    bool FindNodeByFileId(uint32_t uFileId, uint32_t& uIndex) const noexcept;

    uint32_t GetFingerPrint() const noexcept { return Header(eManifestFingerprint); }
    uint32_t GetNodeCount() const noexcept { return Header(eManifestNodeCount); }
    uint32_t GetTotalSize() const noexcept { return Header(eManifestTotalSize); }
    bool DeleteLocalDepotOnVersionChange() const noexcept {
        return (Header(eManifestFlags) & cuManifestDeleteDepotOnVersionChange) != 0;
    }
    // Any of the 14 header fields (0 for an index beyond them).
    uint32_t GetHeaderField(unsigned uIndex) const noexcept {
        return uIndex < cuManifestHeaderFields ? Header(EManifestHeaderField(uIndex)) : 0;
    }
    // The copied image (GetTotalSize() bytes).
    const uint8_t* GetImage() const noexcept { return m_pImage.get(); }

    // Normalises a path for lookup as GetIterator does; false when ".."
    // leaves the root.
    static bool NormalisePath(const char* pszPath, std::string& normalised);

private:
    uint32_t Header(EManifestHeaderField field) const noexcept;
    uint32_t NodeField(uint32_t uIndex, EManifestNodeField field) const noexcept;
    uint32_t HashEntry(uint64_t uIndex) const noexcept;
    void CheckLayout(size_t uLength);
    void CheckNames() const;
    void CheckTree() const;
    void CheckHashTable() const;

    std::unique_ptr<uint8_t[]> m_pImage;
    const uint8_t* m_pNodes = nullptr;
    const char* m_pNames = nullptr;
    const uint8_t* m_pHashTable = nullptr;
    const uint8_t* m_pTrailingTable = nullptr;
    const uint8_t* m_pRemainder = nullptr;
    std::vector<bool> m_Continuation;
    uint32_t m_uCallerValue1;
    uint32_t m_uCallerValue2;
};

}  // namespace Varn
