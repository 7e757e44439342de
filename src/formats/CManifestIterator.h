// A position in a manifest's tree (see ManifestFormat.h).
//
// CManifestBin hands out iterators; an iterator points into the manifest's
// image and must not outlive it. Moves that find no node (the root's parent,
// a missing sibling or child) return false and leave the iterator invalid; an
// invalid iterator answers only IsValid. The links were checked when the
// manifest was read, so every move and path stays inside the tree.
//
// Thread-safety: an iterator is used by one thread at a time; any number of
// iterators may read one manifest concurrently. Nothing here throws except
// std::bad_alloc from FullPath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/ManifestFormat.h"

namespace Varn {

class IManifestIteratorImpl {
public:
    virtual ~IManifestIteratorImpl() = default;
    // The node's name (zero-terminated, inside the manifest image).
    virtual const char* GetName() const = 0;
    virtual bool MoveToParent() = 0;
    virtual bool MoveToNextSibling() = 0;
    virtual bool MoveToFirstChild() = 0;
    // The node's full path (names below the root joined by "\", "" for the
    // root), cut to uSize - 1 characters and zero-terminated. Returns the
    // number of characters written.
    virtual size_t GetFullPath(char* pBuffer, size_t uSize) const = 0;
};

class CManifestIterator final : public IManifestIteratorImpl {
public:
    // An invalid iterator.
    CManifestIterator() noexcept = default;
    // At node uIndex of the node table (the caller checked the index).
    CManifestIterator(const uint8_t* pNodes, const char* pNames, uint32_t uIndex, uint32_t uCallerValue1,
                      uint32_t uCallerValue2) noexcept;

    const char* GetName() const override;
    bool MoveToParent() override;
    bool MoveToNextSibling() override;
    bool MoveToFirstChild() override;
    size_t GetFullPath(char* pBuffer, size_t uSize) const override;
    // The full path without a length limit.
    std::string FullPath() const;

    bool IsValid() const noexcept { return m_pNodes != nullptr && m_pNames != nullptr; }
    bool IsDir() const noexcept { return (GetFlags() & cuManifestNodeIsFile) == 0; }
    bool IsFile() const noexcept { return (GetFlags() & cuManifestNodeIsFile) != 0; }
    bool IsEncrypted() const noexcept { return (GetFlags() & cuManifestNodeEncrypted) != 0; }
    bool IsPreserved() const noexcept { return (GetFlags() & cuManifestNodePreserved) != 0; }
    bool IsBackedUp() const noexcept { return (GetFlags() & cuManifestNodeBackedUp) != 0; }
    bool IsReadOnly() const noexcept { return (GetFlags() & cuManifestNodeReadOnly) != 0; }
    bool IsHidden() const noexcept { return (GetFlags() & cuManifestNodeHidden) != 0; }
    bool IsExecutable() const noexcept { return (GetFlags() & cuManifestNodeExecutable) != 0; }
    uint32_t GetFlags() const noexcept { return Field(m_uIndex, eManifestNodeFlags); }
    // The size, joined with the next node's size field when bit 31 is set.
    uint64_t GetSize() const noexcept;
    uint32_t GetFileId() const noexcept { return Field(m_uIndex, eManifestNodeFileId); }
    uint32_t GetIndex() const noexcept { return m_uIndex; }
    uint32_t GetCallerValue1() const noexcept { return m_uCallerValue1; }
    uint32_t GetCallerValue2() const noexcept { return m_uCallerValue2; }

private:
    uint32_t Field(uint32_t uIndex, EManifestNodeField field) const noexcept;
    void MoveTo(uint32_t uIndex) noexcept;
    bool MoveOrInvalidate(uint32_t uIndex, uint32_t uNone) noexcept;

    uint32_t m_uIndex = 0;
    uint32_t m_uParent = cuManifestNoParent;
    uint32_t m_uFirstChild = 0;
    uint32_t m_uNextSibling = 0;
    const uint8_t* m_pNodes = nullptr;
    const char* m_pNames = nullptr;
    uint32_t m_uCallerValue1 = 0;
    uint32_t m_uCallerValue2 = 0;
};

}  // namespace Varn
