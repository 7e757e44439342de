// Random bytes for initialisation vectors of encrypted blob images.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// Fills p with n cryptographically random bytes. Thread-safe.
void GenerateBlobRandomBytes(uint8_t* p, size_t n);

}  // namespace common
