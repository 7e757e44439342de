#include "blob/BlobRandom.h"

#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"

namespace common {

void GenerateBlobRandomBytes(uint8_t* p, size_t n) {
    // Salts and IVs come from the process's one seeded pool.
    CThreadSafeAutoSeededRandomPoolSingleton::GetInstance().GenerateBlock(p, n);
}

}  // namespace common
