/*
 * Turns a DER-encoded RSA public key into a verifier. It throws a CRuntimeError starting with
 * pszWhat when the key does not decode or fails the size and shape checks.
 */
#include "formats/RsaKeys.h"

#include <string>

#include <cryptopp/integer.h>
#include <cryptopp/queue.h>

#include "core/CRuntimeError.h"

namespace Varn {

std::unique_ptr<CRSAVerifier> MakeRSAVerifier(const uint8_t* pDer, size_t uSize, unsigned uMinBits, const char* pszWhat) {
    CryptoPP::RSA::PublicKey key;
    try {
        CryptoPP::ByteQueue queue;
        queue.Put(pDer, uSize);
        queue.MessageEnd();
        key.BERDecode(queue);
        // Bytes left after the key are treated as a decoding failure and give the same message.
        if (queue.MaxRetrievable() != 0) throw CryptoPP::BERDecodeErr("trailing bytes");
    } catch (const CryptoPP::Exception&) {
        throw common::CRuntimeError(std::string(pszWhat) + " is not a DER-encoded RSA public key");
    }
    const CryptoPP::Integer& n = key.GetModulus();
    const CryptoPP::Integer& e = key.GetPublicExponent();
    // With uMinBits 2048, a 2047-bit modulus is refused. So is an even modulus, or an exponent
    // that is even, equal to 1, or not below n.
    if (n.BitCount() < uMinBits || !n.IsOdd() || !e.IsOdd() || e <= CryptoPP::Integer::One() || e >= n)
        throw common::CRuntimeError(std::string(pszWhat) + " is not an RSA public key of at least " +
                                    std::to_string(uMinBits) + " bits");
    return std::make_unique<CRSAVerifier>(key);
}

}  // namespace Varn
