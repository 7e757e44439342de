/*
 * Forwards each generating call to one auto-seeded pool while holding a mutex, so calls from
 * different threads run one after another inside the pool.
 */
#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"

namespace common {

// Every call returns the same object; copying is deleted and the constructor is private, so no
// second pool is made.
CThreadSafeAutoSeededRandomPoolSingleton& CThreadSafeAutoSeededRandomPoolSingleton::GetInstance() {
    // Created under the run time's initialisation lock on first use.
    static CThreadSafeAutoSeededRandomPoolSingleton instance;
    return instance;
}

// Non-blocking seeding with 16 bytes from the system's entropy source.
CThreadSafeAutoSeededRandomPoolSingleton::CThreadSafeAutoSeededRandomPoolSingleton() : m_Pool(false, 16) {}

CryptoPP::byte CThreadSafeAutoSeededRandomPoolSingleton::GenerateByte() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Pool.GenerateByte();
}

unsigned int CThreadSafeAutoSeededRandomPoolSingleton::GenerateBit() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Pool.GenerateBit();
}

CryptoPP::word32 CThreadSafeAutoSeededRandomPoolSingleton::GenerateWord32(CryptoPP::word32 min, CryptoPP::word32 max) {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Pool.GenerateWord32(min, max);
}

// One lock covers the whole block, so its bytes come from one uninterrupted run of the pool.
void CThreadSafeAutoSeededRandomPoolSingleton::GenerateBlock(CryptoPP::byte* output, size_t size) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Pool.GenerateBlock(output, size);
}

}  // namespace common
