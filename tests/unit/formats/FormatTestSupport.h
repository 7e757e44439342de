// Helpers of the manifest and checksum block tests: hex text, field edits
// that keep or re-seal a manifest's checksum, and one application key pair
// per test binary.
#pragma once

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/ManifestFormat.h"
#include "core/ByteIO.h"
#include "support/TestSupport.h"

namespace formattest {

using korvotest::MessageOf;
using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
    std::string out;
    CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
    return Bytes(out.begin(), out.end());
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    std::string out;
    CryptoPP::ArraySource(p, n, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out)));
    return out;
}

// Byte offset of field f of manifest node i.
inline size_t NodeAt(uint32_t uIndex, Varn::EManifestNodeField field) {
    return Varn::cuManifestHeaderSize + Varn::cuManifestNodeSize * uIndex + 4 * size_t(field);
}
inline size_t HeaderAt(Varn::EManifestHeaderField field) { return 4 * size_t(field); }

// Writes the checksum field the image's bytes call for.
inline void Reseal(Bytes& image) {
    common::StoreLE32(image.data() + HeaderAt(Varn::eManifestChecksum),
                      Varn::ManifestImageChecksum(image.data(), image.size()));
}

// A 1024-bit application key pair, made once: the private key as DER and the
// public key as the hex text clients are given.
struct CAppKey {
    Bytes m_PrivateDer;
    std::string m_PublicHex;
};

inline CAppKey MakeAppKey() {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    privateKey.GenerateRandomWithKeySize(rng, 1024);
    CryptoPP::RSA::PublicKey publicKey(privateKey);
    std::string privateDer;
    CryptoPP::StringSink privateSink(privateDer);
    privateKey.DEREncode(privateSink);
    std::string publicDer;
    CryptoPP::StringSink publicSink(publicDer);
    publicKey.DEREncode(publicSink);
    CAppKey key;
    key.m_PrivateDer.assign(privateDer.begin(), privateDer.end());
    key.m_PublicHex = ToHex(reinterpret_cast<const uint8_t*>(publicDer.data()), publicDer.size());
    return key;
}

inline const CAppKey& AppKey() {
    static const CAppKey s_Key = MakeAppKey();
    return s_Key;
}
inline const CAppKey& OtherAppKey() {
    static const CAppKey s_Key = MakeAppKey();
    return s_Key;
}

}  // namespace formattest
