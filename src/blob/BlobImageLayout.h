// The byte layout of a blob image, shared by the files that implement
// CMultiFieldBlob (parsing, edits, output forms, mapped files). Internal to
// src/blob: callers outside it use the public constants of CMultiFieldBlob.
//
// Everything here is a constant or a pure function: no state, thread-safe.
// ThrowInvalid and ThrowMappedInvalid throw the format exceptions of
// CMultiFieldBlob; nothing else throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "blob/CMultiFieldBlob.h"

namespace common {

// The consistency checks of all CMultiFieldBlob files report under this one
// name; their numbers (1..13) are unique across the files.
inline constexpr const char* cszSource = "CMultiFieldBlob.cpp";
inline constexpr uint64_t cuMaxImage = std::numeric_limits<uint32_t>::max();

// The empty image: format 1, plaintext, 10 bytes, no spare.
inline constexpr uint8_t cEmptyBlobImage[CMultiFieldBlob::cuSizeOfBlobHeader] = {0x01, 0x50, 0x0A, 0, 0, 0, 0, 0, 0, 0};

// Header offsets.
inline constexpr uint32_t cuOffFormat = 0;
inline constexpr uint32_t cuOffCode = 1;
inline constexpr uint32_t cuOffSize = 2;
inline constexpr uint32_t cuOffSpare = 6;
// Compressed header: plaintext size, plaintext spare, zlib level.
inline constexpr uint32_t cuOffCompressedPlainSize = 10;
inline constexpr uint32_t cuOffCompressedPlainSpare = 14;
inline constexpr uint32_t cuOffCompressedLevel = 18;
// Encrypted header: plaintext length P, IV; ciphertext at 30.
inline constexpr uint32_t cuOffEncryptedPlainSize = 10;
inline constexpr uint32_t cuOffEncryptedIV = 14;
// zlib never expands more than about 1032:1; a declared plaintext beyond that
// cannot come from the stream and is refused before anything is allocated.
inline constexpr uint64_t cuMaxZLibRatio = 1032;

[[noreturn]] inline void ThrowInvalid(const char* message) {
    throw CMultiFieldBlob::CInvalidSerializedBlobException(message);
}
[[noreturn]] inline void ThrowMappedInvalid(const char* message) {
    throw CMultiFieldBlob::CInvalidMemoryMappedFileException(message);
}

// The index order of field names: shorter names first, then bytes as
// unsigned values.
inline int CompareNames(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) noexcept {
    if (la != lb) return la < lb ? -1 : 1;
    return la == 0 ? 0 : std::memcmp(a, b, la);
}

}  // namespace common
