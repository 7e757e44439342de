/*
 * Owns one malloc'd block and its size. Moves hand the pointer over and leave the source empty,
 * and the destructor frees whatever is held. A size of 0 never allocates, so an empty block always
 * holds a null pointer.
 */
#include "core/CMallocedBlock.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/CRuntimeError.h"

namespace common {

CMallocedBlock::CMallocedBlock(size_t size) {
    // Zero bytes: stays null and empty instead of asking malloc for zero.
    if (size == 0) return;
    m_pData = static_cast<uint8_t*>(std::malloc(size));
    if (m_pData == nullptr) throw CRuntimeError("CMallocedBlock(): malloc failed", cStaticText);
    m_uSize = size;
}

CMallocedBlock::CMallocedBlock(const void* pData, size_t size) : CMallocedBlock(size) {
    // A zero size skips the copy, so pData may then be null.
    if (size != 0) std::memcpy(m_pData, pData, size);
}

CMallocedBlock::~CMallocedBlock() { std::free(m_pData); }

CMallocedBlock::CMallocedBlock(CMallocedBlock&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)), m_uSize(std::exchange(other.m_uSize, 0)) {}

CMallocedBlock& CMallocedBlock::operator=(CMallocedBlock&& other) noexcept {
    if (this != &other) {
        // The old block is freed before taking over, so nothing leaks.
        std::free(m_pData);
        m_pData = std::exchange(other.m_pData, nullptr);
        m_uSize = std::exchange(other.m_uSize, 0);
    }
    return *this;
}

void CMallocedBlock::Resize(size_t size) {
    if (size == 0) {
        // Frees and nulls in one step, keeping the empty-means-null rule.
        std::free(std::exchange(m_pData, nullptr));
        m_uSize = 0;
        return;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(m_pData, size));
    // On failure realloc leaves the old block in place, and this throw leaves m_pData and m_uSize
    // unchanged.
    if (p == nullptr) throw CRuntimeError("CMallocedBlock(): realloc failed", cStaticText);
    m_pData = p;
    m_uSize = size;
}

}  // namespace common
