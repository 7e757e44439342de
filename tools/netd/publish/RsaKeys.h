// RSA key pairs of a network root: generation and the DER forms kept in
// ROOT/keys (private keys PKCS #8, public keys X.509 SubjectPublicKeyInfo).
//
// Throws common::CRuntimeError when a key file cannot be written or read
// back as the key it should be. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>

#include <cryptopp/rsa.h>

namespace netd {

std::string DerOf(const CryptoPP::RSA::PublicKey& key);
std::string DerOf(const CryptoPP::RSA::PrivateKey& key);

// Writes a private key so that only its owner can read it (mode 0600 from
// before the first byte is written), through a temporary file renamed over
// the target.
void WritePrivateKeyFile(const std::string& path, const std::string& der);

}  // namespace netd
