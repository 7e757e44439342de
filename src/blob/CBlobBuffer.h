// The buffer under a blob image: either owned (allocated here or handed over
// from malloc, freed with free) or borrowed (a caller's buffer, a mapped view,
// a static image), so that whether it is freed travels with the pointer and
// no path of CMultiFieldBlob frees by hand.
//
// Ownership: an owned buffer is freed by the destructor and by assigning over
// it; a borrowed one never is. Move-only; a moved-from buffer is empty. The
// size is not kept: an image carries its own in its header.
//
// Thread-safety: none; one owner, one thread at a time.
//
// Errors: nothing throws. Allocation failure gives an empty buffer
// (AllocateZeroed) or false (Reallocate), so that each caller raises its own
// error text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

class CBlobBuffer {
public:
    CBlobBuffer() noexcept = default;
    ~CBlobBuffer();
    CBlobBuffer(CBlobBuffer&& other) noexcept;
    CBlobBuffer& operator=(CBlobBuffer&& other) noexcept;
    CBlobBuffer(const CBlobBuffer&) = delete;
    CBlobBuffer& operator=(const CBlobBuffer&) = delete;

    // uLength zeroed bytes (one byte for 0); empty when uLength is past
    // 4 GiB - 1 or memory runs out.
    static CBlobBuffer AllocateZeroed(uint64_t uLength) noexcept;
    // Takes over a block from malloc (null gives the empty buffer).
    static CBlobBuffer Adopt(uint8_t* p) noexcept;
    // Refers to bytes that stay the caller's.
    static CBlobBuffer Borrow(const uint8_t* p) noexcept;

    // Resizes an owned block to uLength bytes (kept up to the smaller size;
    // new bytes are not set). False, with the block unchanged, when memory
    // runs out or the buffer is not owned.
    bool Reallocate(size_t uLength) noexcept;
    // Gives up the block without freeing it, when it is p (the caller's
    // buffer going back to the caller); the buffer is then empty.
    void DisownIf(const void* p) noexcept;

    uint8_t* Get() const noexcept { return m_p; }
    bool IsOwned() const noexcept { return m_bOwned; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    CBlobBuffer(uint8_t* p, bool bOwned) noexcept : m_p(p), m_bOwned(bOwned) {}

    uint8_t* m_p = nullptr;
    bool m_bOwned = false;
};

}  // namespace common
