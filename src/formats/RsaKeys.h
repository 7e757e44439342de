// RSA keys of the signed formats and records: checksum tables are signed with
// an application key, instance keys with the root key, both RSASSA-PKCS1-v1_5
// over SHA-1.
//
// MakeRSAVerifier builds a verifier over a DER SubjectPublicKeyInfo, requiring
// an RSA key of at least uMinBits bits with an odd modulus and a sensible
// exponent, and no bytes after the key. It throws common::CRuntimeError
// naming pszWhat: "<what> is not a DER-encoded RSA public key" or "<what> is
// not an RSA public key of at least N bits". The verifier it returns is owned
// by the caller; it is not safe to use from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace Varn {

using CRSAVerifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier;

std::unique_ptr<CRSAVerifier> MakeRSAVerifier(const uint8_t* pDer, size_t uSize, unsigned uMinBits, const char* pszWhat);

}  // namespace Varn
