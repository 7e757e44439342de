// Passphrase-keyed authenticated encryption of one message, as a pair of
// Crypto++ filters (chain them with sources, sinks, HexEncoder, HexDecoder).
//
// Cipher text of an L-byte message, n = 15 - (L mod 15) (1..15):
//   n + 3 bytes   pad block, encrypted: first byte low nibble n, high nibble
//                 the low XOR the high nibble of a random byte; n + 2 random bytes
//   L bytes       the message, encrypted (the cipher stream goes on from the pad)
//   8 bytes       salt, in clear
//   20 bytes      HMAC-SHA1 (key K) over everything before it
// K = SHA-256(passphrase); the cipher is AES-256 in CFB mode with 16-byte
// feedback, IV[i] = S[i] ^ S[i + 16] for S = SHA-256(salt), i = 0..15.
// A cipher text is therefore at least 46 bytes long.
//
// Both filters buffer the whole message and output only at message end, in
// one piece; they are single-use per message, owned by one thread, and accept
// blocking input only. The key and the buffered bytes live in secure blocks
// that are wiped when released.
#pragma once

#include <cstddef>
#include <string>

#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/secblock.h>
#include <cryptopp/simple.h>

namespace CryptoPP {

// What both directions share: the derived key and the message buffer.
class AES_PHM_Base : public Unflushable<Filter> {
public:
    static constexpr size_t cuKeyLength = 32;
    static constexpr size_t cuSaltLength = 8;
    static constexpr size_t cuMacLength = 20;
    static constexpr size_t cuMinimumCipherTextLength = 46;

protected:
    AES_PHM_Base(const byte* pPassphrase, size_t uPassphraseLength, BufferedTransformation* pAttachment);

    void Append(const byte* pData, size_t uLength);
    // Forgets the buffered message (the memory is wiped when it is freed).
    void ClearBuffer() noexcept { m_uLength = 0; }
    // The IV for a salt of cuSaltLength bytes.
    static void DeriveIv(const byte* pSalt, byte* pIv);

    SecByteBlock m_Key;
    SecByteBlock m_Buffer;
    size_t m_uLength = 0;
};

class AES_PHM_Encryption : public AES_PHM_Base {
public:
    // rng supplies the pad and the salt and must outlive the filter; the
    // passphrase is any bytes. The filter owns pAttachment.
    AES_PHM_Encryption(RandomNumberGenerator& rng, const byte* pPassphrase, size_t uPassphraseLength,
                       BufferedTransformation* pAttachment = nullptr);

    std::string AlgorithmName() const override { return "AES_PHM_Encryption"; }
    size_t Put2(const byte* pInput, size_t uLength, int messageEnd, bool blocking) override;

private:
    RandomNumberGenerator& m_Rng;
};

class AES_PHM_Decryption : public AES_PHM_Base {
public:
    // The one failure: too short, altered, or made with another passphrase.
    // Nothing is output then.
    class InvalidCiphertextOrKey : public Exception {
    public:
        InvalidCiphertextOrKey() : Exception(DATA_INTEGRITY_CHECK_FAILED, "AES_PHM_Decryption: Invalid Ciphertext or Key") {}
    };

    AES_PHM_Decryption(const byte* pPassphrase, size_t uPassphraseLength, BufferedTransformation* pAttachment = nullptr);

    std::string AlgorithmName() const override { return "AES_PHM_Decryption"; }
    // Throws InvalidCiphertextOrKey at message end unless the MAC verifies;
    // nothing is decrypted before it does.
    size_t Put2(const byte* pInput, size_t uLength, int messageEnd, bool blocking) override;
};

}  // namespace CryptoPP
