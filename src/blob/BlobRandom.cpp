#include "blob/BlobRandom.h"

#include <cryptopp/osrng.h>

namespace common {

void GenerateBlobRandomBytes(uint8_t* p, size_t n) {
    // A pool per call: seeding from the operating system is cheap next to
    // encrypting an image, and nothing is shared between threads.
    CryptoPP::AutoSeededRandomPool pool;
    pool.GenerateBlock(p, n);
}

}  // namespace common
