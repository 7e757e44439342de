// Feeds arbitrary bytes to the checksum block reader: the table with its
// lookups and content checks, and the owning, verifying class with no key
// and with an application key. Malformed input must end in
// common::CRuntimeError (the base of the table's and the signature check's
// exceptions); anything else escapes and is reported.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "formats/CCacheFileFixedChecksum.h"
#include "formats/CFileIdChecksumTable.h"
#include "core/CMallocedBlock.h"

namespace {

const std::string& PublicKeyHex() {
    static const std::string s_Hex = [] {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSA::PrivateKey key;
        key.GenerateRandomWithKeySize(rng, 1024);
        std::string der;
        CryptoPP::StringSink sink(der);
        CryptoPP::RSA::PublicKey(key).DEREncode(sink);
        std::string hex;
        CryptoPP::StringSource(der, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex)));
        return hex;
    }();
    return s_Hex;
}

template <class F>
void Guard(F f) {
    try {
        f();
    } catch (const common::CRuntimeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Guard([&] {
        Varn::CFileIdChecksumTable table(data, size);
        std::vector<uint32_t> checksums;
        for (uint32_t u = 0; u < table.GetFileCount() && u < 64; ++u) {
            Guard([&] { table.GetChecksums(u, checksums); });
            Guard([&] { table.MatchesBytes(u, size, data, size); });
            Guard([&] { table.MatchesBytes(u, 0, nullptr, 0); });
        }
        Guard([&] { table.GetChecksums(table.GetFileCount(), checksums); });
    });
    for (const std::string& key : {std::string(), PublicKeyHex()}) {
        Guard([&] {
            common::CMallocedBlock block(data, size);
            Varn::CCacheFileFixedChecksum checked(block, key, 1);
        });
    }
    return 0;
}
