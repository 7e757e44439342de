// Bounds-checked readers and writers of fixed-width integers.
//
// Integers are built byte by byte, never by casting a pointer. A read that
// would pass the end returns false and leaves the position unchanged; the
// caller throws its own format's exception. Lengths are compared against the
// remaining bytes (len > Remaining()), never as pos + len > size, which can
// overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Little-endian loads take p[0] as the lowest byte, so bytes 34 12 give 0x1234. The caller must
// have checked that enough bytes remain.
inline uint16_t LoadLE16(const uint8_t* p) noexcept { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) noexcept {
    // Each byte is widened before shifting, so p[3] << 24 cannot land in the sign bit of a
    // promoted int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// The first four bytes form the low word.
inline uint64_t LoadLE64(const uint8_t* p) noexcept { return uint64_t(LoadLE32(p)) | (uint64_t(LoadLE32(p + 4)) << 32); }
inline uint16_t LoadBE16(const uint8_t* p) noexcept { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) noexcept {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Big-endian order is the reverse: the first four bytes form the high word.
inline uint64_t LoadBE64(const uint8_t* p) noexcept { return (uint64_t(LoadBE32(p)) << 32) | LoadBE32(p + 4); }

inline void StoreLE16(uint8_t* p, uint16_t v) noexcept { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void StoreLE32(uint8_t* p, uint32_t v) noexcept {
    // Byte i takes bits 8i to 8i+7, so 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreBE16(uint8_t* p, uint16_t v) noexcept { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void StoreBE32(uint8_t* p, uint32_t v) noexcept {
    // The top byte goes first, so 0x12345678 is stored as 12 34 56 78.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void StoreBE64(uint8_t* p, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Reads from a caller-owned buffer.
class CByteReader {
public:
    CByteReader(const void* data, size_t size) noexcept : m_p(static_cast<const uint8_t*>(data)), m_Size(size) {}

    size_t Position() const noexcept { return m_Pos; }
    // This cannot underflow: every advance first checks n against Remaining, which keeps m_Pos at
    // most m_Size.
    size_t Remaining() const noexcept { return m_Size - m_Pos; }
    // Once everything is read this points just past the buffer and must not be dereferenced.
    const uint8_t* Current() const noexcept { return m_p + m_Pos; }

    bool Skip(size_t n) noexcept {
        // A failed skip leaves the position where it was.
        if (n > Remaining()) return false;
        m_Pos += n;
        return true;
    }
    // A single byte needs no byte order, so a lambda serves as its load.
    bool ReadU8(uint8_t& v) noexcept { return Read(v, 1, [](const uint8_t* p) { return p[0]; }); }
    bool ReadLE16(uint16_t& v) noexcept { return Read(v, 2, LoadLE16); }
    bool ReadLE32(uint32_t& v) noexcept { return Read(v, 4, LoadLE32); }
    bool ReadLE64(uint64_t& v) noexcept { return Read(v, 8, LoadLE64); }
    bool ReadBE16(uint16_t& v) noexcept { return Read(v, 2, LoadBE16); }
    bool ReadBE32(uint32_t& v) noexcept { return Read(v, 4, LoadBE32); }
    bool ReadBE64(uint64_t& v) noexcept { return Read(v, 8, LoadBE64); }
    // Points view at the next n bytes (no copy).
    bool ReadBytes(size_t n, const uint8_t*& view) noexcept {
        if (n > Remaining()) return false;
        // The view lives only as long as the caller's buffer.
        view = m_p + m_Pos;
        m_Pos += n;
        return true;
    }

private:
    template <typename T, typename F>
    bool Read(T& v, size_t n, F load) noexcept {
        // All fixed-width reads share this check: on failure v keeps its old value and nothing
        // advances.
        if (n > Remaining()) return false;
        v = static_cast<T>(load(m_p + m_Pos));
        m_Pos += n;
        return true;
    }

    const uint8_t* m_p;
    size_t m_Size;
    size_t m_Pos = 0;
};

// Appends to a growing byte vector.
class CByteWriter {
public:
    // Returns the vector itself, so callers can take or change the bytes written so far.
    std::vector<uint8_t>& Bytes() noexcept { return m_Bytes; }
    const std::vector<uint8_t>& Bytes() const noexcept { return m_Bytes; }

    void U8(uint8_t v) { m_Bytes.push_back(v); }
    void LE16(uint16_t v) { StoreLE16(Grow(2), v); }
    void LE32(uint32_t v) { StoreLE32(Grow(4), v); }
    void LE64(uint64_t v) { StoreLE64(Grow(8), v); }
    void BE16(uint16_t v) { StoreBE16(Grow(2), v); }
    void BE32(uint32_t v) { StoreBE32(Grow(4), v); }
    void BE64(uint64_t v) { StoreBE64(Grow(8), v); }
    void Append(const void* data, size_t n) {
        // When n is zero memcpy is skipped, so data may then be null.
        if (n != 0) std::memcpy(Grow(n), data, n);
    }
    void Append(std::string_view s) { Append(s.data(), s.size()); }

private:
    uint8_t* Grow(size_t n) {
        // Pointers from earlier Grow calls may be stale afterwards, since resize can reallocate.
        // Each caller writes through the returned pointer at once.
        size_t at = m_Bytes.size();
        // The new tail is zero-filled until the Store call overwrites it.
        m_Bytes.resize(at + n);
        return m_Bytes.data() + at;
    }
    std::vector<uint8_t> m_Bytes;
};

}  // namespace common
