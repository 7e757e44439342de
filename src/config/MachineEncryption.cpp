/*
 * Runs bytes through the AES_PHM filters of Crypto++ under the machine passphrase. Encryption
 * pumps the data through the cipher into an upper-case hex encoder; decryption pumps hex through a
 * decoder into the cipher. Each call rebuilds the passphrase and wipes its copy on exit.
 */
#include "config/MachineEncryption.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/misc.h>

#include "config/MachinePassphrase.h"
#include "core/CScopeGuard.h"
#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"

namespace common {

namespace {
const CryptoPP::byte* Bytes(const std::string& text) { return reinterpret_cast<const CryptoPP::byte*>(text.data()); }
}  // namespace

void EncryptWithMachinePassphrase(const void* pData, size_t uLength, std::string& outHex) {
    outHex.clear();
    outHex.reserve(2 * uLength);
    std::string passphrase = BuildMachinePassphrase();
    // The guard runs whenever the function leaves, so the passphrase bytes are overwritten even
    // when a filter throws.
    CScopeGuard wipe([&] { CryptoPP::SecureWipeBuffer(passphrase.data(), passphrase.size()); });
    // The source takes ownership of the filters chained with new. Passing true pumps all input at
    // once, so the output text is complete when this constructor returns.
    CryptoPP::StringSource pump(
        static_cast<const CryptoPP::byte*>(pData), uLength, true,
        new CryptoPP::AES_PHM_Encryption(CThreadSafeAutoSeededRandomPoolSingleton::GetInstance(), Bytes(passphrase),
                                         passphrase.size(),
                                         new CryptoPP::HexEncoder(new CryptoPP::StringSink(outHex), true)));
}

void DecryptWithMachinePassphrase(const char* pHex, size_t uLength, std::string& outBytes) {
    outBytes.clear();
    outBytes.reserve(uLength / 2);
    std::string passphrase = BuildMachinePassphrase();
    CScopeGuard wipe([&] { CryptoPP::SecureWipeBuffer(passphrase.data(), passphrase.size()); });
    CryptoPP::StringSource pump(
        reinterpret_cast<const CryptoPP::byte*>(pHex), uLength, true,
        new CryptoPP::HexDecoder(new CryptoPP::AES_PHM_Decryption(Bytes(passphrase), passphrase.size(),
                                                                  new CryptoPP::StringSink(outBytes))));
}

}  // namespace common
