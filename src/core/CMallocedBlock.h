// An owned heap block and its size (whole replies, records).
//
// Move-only. Throws CRuntimeError "CMallocedBlock(): malloc failed" /
// "CMallocedBlock(): realloc failed"; resizing to 0 frees the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

class CMallocedBlock {
public:
    CMallocedBlock() noexcept = default;
    explicit CMallocedBlock(size_t size);
    CMallocedBlock(const void* pData, size_t size);  // a copy of the bytes
    ~CMallocedBlock();
    CMallocedBlock(CMallocedBlock&& other) noexcept;
    CMallocedBlock& operator=(CMallocedBlock&& other) noexcept;
    CMallocedBlock(const CMallocedBlock&) = delete;
    CMallocedBlock& operator=(const CMallocedBlock&) = delete;

    // Keeps the first min(old, new) bytes.
    void Resize(size_t size);
    uint8_t* Get() noexcept { return m_pData; }
    const uint8_t* Get() const noexcept { return m_pData; }
    size_t Size() const noexcept { return m_uSize; }
    bool Empty() const noexcept { return m_uSize == 0; }

private:
    uint8_t* m_pData = nullptr;
    size_t m_uSize = 0;
};

}  // namespace common
