/*
 * Reads one node's fields straight from a manifest's validated node table and name block, caching
 * the parent, sibling and child links on each move. Every move goes through MoveOrInvalidate. It
 * either repositions the iterator or clears its pointers, after which every field reads as 0 and
 * every name as empty.
 */
#include "formats/CManifestIterator.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ByteIO.h"

namespace Varn {

CManifestIterator::CManifestIterator(const uint8_t* pNodes, const char* pNames, uint32_t uIndex,
                                     uint32_t uCallerValue1, uint32_t uCallerValue2) noexcept
    : m_pNodes(pNodes), m_pNames(pNames), m_uCallerValue1(uCallerValue1), m_uCallerValue2(uCallerValue2) {
    MoveTo(uIndex);
}

uint32_t CManifestIterator::Field(uint32_t uIndex, EManifestNodeField field) const noexcept {
    if (!IsValid()) return 0;
    return common::LoadLE32(m_pNodes + size_t(uIndex) * cuManifestNodeSize + 4 * size_t(field));
}

void CManifestIterator::MoveTo(uint32_t uIndex) noexcept {
    m_uIndex = uIndex;
    m_uParent = Field(uIndex, eManifestNodeParent);
    m_uNextSibling = Field(uIndex, eManifestNodeNextSibling);
    m_uFirstChild = Field(uIndex, eManifestNodeFirstChild);
}

bool CManifestIterator::MoveOrInvalidate(uint32_t uIndex, uint32_t uNone) noexcept {
    // uNone is the link value that means no node: cuManifestNoParent for the parent, and 0 for
    // sibling and child, since node 0 is the root.
    if (!IsValid() || uIndex == uNone) {
        m_pNodes = nullptr;
        m_pNames = nullptr;
        return false;
    }
    MoveTo(uIndex);
    return true;
}

const char* CManifestIterator::GetName() const {
    return IsValid() ? m_pNames + Field(m_uIndex, eManifestNodeNameOffset) : "";
}

bool CManifestIterator::MoveToParent() { return MoveOrInvalidate(m_uParent, cuManifestNoParent); }
bool CManifestIterator::MoveToNextSibling() { return MoveOrInvalidate(m_uNextSibling, 0); }
bool CManifestIterator::MoveToFirstChild() { return MoveOrInvalidate(m_uFirstChild, 0); }

uint64_t CManifestIterator::GetSize() const noexcept {
    const uint32_t uSize = Field(m_uIndex, eManifestNodeSize);
    if ((uSize & cuManifestSizeContinues) == 0) return uSize;
    // The reader made sure a continued size has a next node.
    return uint64_t(uSize & ~cuManifestSizeContinues) + (uint64_t(Field(m_uIndex + 1, eManifestNodeSize)) << 31);
}

std::string CManifestIterator::FullPath() const {
    if (!IsValid()) return "";
    // Names from the node up to (not including) the node without a parent;
    // the reader made sure that chain ends.
    std::vector<const char*> names;
    // Names are gathered from the node upward and joined in reverse, so the root contributes no
    // name and itself gives "".
    for (uint32_t u = m_uIndex; Field(u, eManifestNodeParent) != cuManifestNoParent; u = Field(u, eManifestNodeParent))
        names.push_back(m_pNames + Field(u, eManifestNodeNameOffset));
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) path += '\\';
        path += *it;
    }
    return path;
}

size_t CManifestIterator::GetFullPath(char* pBuffer, size_t uSize) const {
    if (pBuffer == nullptr || uSize == 0) return 0;
    const std::string path = FullPath();
    // One byte is kept for the terminator; a 12-character path with uSize 5 writes 4 characters
    // and returns 4.
    const size_t n = std::min(path.size(), uSize - 1);
    std::memcpy(pBuffer, path.data(), n);
    pBuffer[n] = '\0';
    return n;
}

}  // namespace Varn
