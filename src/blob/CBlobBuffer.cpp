/*
 * Whether a block is freed travels with it: the destructor and move assignment free only when
 * m_bOwned is set, and a move hands over both pointer and flag, leaving the source null and
 * unowned so it frees nothing twice.
 */
#include "blob/CBlobBuffer.h"

#include <cstdlib>
#include <limits>
#include <utility>

namespace common {

CBlobBuffer::~CBlobBuffer() {
    if (m_bOwned) std::free(m_p);
}

CBlobBuffer::CBlobBuffer(CBlobBuffer&& other) noexcept
    : m_p(std::exchange(other.m_p, nullptr)), m_bOwned(std::exchange(other.m_bOwned, false)) {}

CBlobBuffer& CBlobBuffer::operator=(CBlobBuffer&& other) noexcept {
    if (this != &other) {
        // The old block is dropped before taking the new one; the self check keeps a self-move
        // from freeing the block it is about to keep.
        if (m_bOwned) std::free(m_p);
        m_p = std::exchange(other.m_p, nullptr);
        m_bOwned = std::exchange(other.m_bOwned, false);
    }
    return *this;
}

CBlobBuffer CBlobBuffer::AllocateZeroed(uint64_t uLength) noexcept {
    if (uLength > std::numeric_limits<uint32_t>::max()) return CBlobBuffer();
    // A zero length still asks for one byte, so a successful call is never mistaken for the null
    // that calloc may give for size 0.
    return Adopt(static_cast<uint8_t*>(std::calloc(size_t(uLength == 0 ? 1 : uLength), 1)));
}

CBlobBuffer CBlobBuffer::Adopt(uint8_t* p) noexcept { return CBlobBuffer(p, p != nullptr); }

CBlobBuffer CBlobBuffer::Borrow(const uint8_t* p) noexcept {
    // Borrowed bytes are written only where the owner's contract allows it
    // (a caller's fixed buffer, a mapped view); never the static empty image.
    return CBlobBuffer(const_cast<uint8_t*>(p), false);
}

bool CBlobBuffer::Reallocate(size_t uLength) noexcept {
    if (!m_bOwned) return false;
    auto* p = static_cast<uint8_t*>(std::realloc(m_p, uLength));
    if (p == nullptr) return false;
    m_p = p;
    return true;
}

void CBlobBuffer::DisownIf(const void* p) noexcept {
    if (m_p != nullptr && m_p == p) {
        m_p = nullptr;
        m_bOwned = false;
    }
}

}  // namespace common
