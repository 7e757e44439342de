// Hand-built blob images for the tests, written byte by byte without the
// class under test.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace blobtest {

using Bytes = std::vector<uint8_t>;

inline void PutLE16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void PutLE32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void SetLE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetLE32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline std::string NumName(uint32_t v) {
    Bytes b;
    PutLE32(b, v);
    return std::string(b.begin(), b.end());
}

// A plaintext image of the given fields in the given order, with spare zero
// bytes at the end.
inline Bytes Image(const std::vector<std::pair<std::string, std::string>>& fields, uint32_t spare = 0) {
    Bytes b = {0x01, 0x50};
    PutLE32(b, 0);
    PutLE32(b, spare);
    for (const auto& [name, data] : fields) {
        PutLE16(b, uint16_t(name.size()));
        PutLE32(b, uint32_t(data.size()));
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), data.begin(), data.end());
    }
    SetLE32(b, 2, uint32_t(b.size()));
    b.resize(b.size() + spare, 0);
    return b;
}

// A copy of b changed by edit.
template <typename F>
Bytes With(Bytes b, F edit) {
    edit(b);
    return b;
}

inline std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace blobtest
