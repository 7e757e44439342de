// The process's one random number generator: an automatically seeded pool
// (seeded non-blocking from the system's entropy source with 16 bytes),
// shared by all threads. Each generating operation holds the generator's
// lock for its whole duration, so concurrent callers each get complete,
// independent output. Used for salts, IVs and pads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <cryptopp/cryptlib.h>
#include <cryptopp/osrng.h>

namespace common {

class CThreadSafeAutoSeededRandomPoolSingleton : public CryptoPP::RandomNumberGenerator {
public:
    // The single instance, created on first use (thread-safe), destroyed at
    // exit or unload.
    static CThreadSafeAutoSeededRandomPoolSingleton& GetInstance();

    CryptoPP::byte GenerateByte() override;
    unsigned int GenerateBit() override;
    CryptoPP::word32 GenerateWord32(CryptoPP::word32 min = 0, CryptoPP::word32 max = 0xffffffffUL) override;
    void GenerateBlock(CryptoPP::byte* output, size_t size) override;

    std::string AlgorithmName() const override { return "CThreadSafeAutoSeededRandomPoolSingleton"; }

    CThreadSafeAutoSeededRandomPoolSingleton(const CThreadSafeAutoSeededRandomPoolSingleton&) = delete;
    CThreadSafeAutoSeededRandomPoolSingleton& operator=(const CThreadSafeAutoSeededRandomPoolSingleton&) = delete;

private:
    CThreadSafeAutoSeededRandomPoolSingleton();

    std::mutex m_Lock;
    CryptoPP::AutoSeededRandomPool m_Pool;
};

}  // namespace common
