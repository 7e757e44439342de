/*
 * Implements the two filters. Each Put2 collects input through Append until message end, then
 * encrypts, or verifies and decrypts, the whole buffer in one pass and emits the result
 * downstream. The base hashes the passphrase into the AES key once, at construction. DeriveIv
 * turns the stored salt into the IV, so both directions agree only through the key and the salt.
 */
#include "config/AES_PHM.h"

#include <algorithm>
#include <cstring>

#include <cryptopp/aes.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include "core/CScopeGuard.h"

namespace CryptoPP {

namespace {
constexpr size_t cuPadOverhead = 3;  // pad block = n + 3 bytes
constexpr size_t cuPadUnit = 15;
}  // namespace

AES_PHM_Base::AES_PHM_Base(const byte* pPassphrase, size_t uPassphraseLength, BufferedTransformation* pAttachment)
    : m_Key(cuKeyLength) {
    Detach(pAttachment);
    SHA256().CalculateDigest(m_Key, pPassphrase, uPassphraseLength);
}

void AES_PHM_Base::Append(const byte* pData, size_t uLength) {
    if (uLength == 0) return;
    // Grows to at least double the current size so that many small puts cost amortised linear
    // copying, and the existing bytes are kept. For example, appending 5 bytes to a full 10-byte
    // buffer grows it to 20.
    if (uLength > m_Buffer.size() - m_uLength)
        m_Buffer.CleanGrow(std::max(m_uLength + uLength, 2 * m_Buffer.size()));
    std::memcpy(m_Buffer.data() + m_uLength, pData, uLength);
    m_uLength += uLength;
}

void AES_PHM_Base::DeriveIv(const byte* pSalt, byte* pIv) {
    SecByteBlock digest(SHA256::DIGESTSIZE);
    SHA256().CalculateDigest(digest, pSalt, cuSaltLength);
    // Folds the 32-byte digest into one 16-byte AES block by XORing its two halves.
    for (size_t i = 0; i < AES::BLOCKSIZE; ++i) pIv[i] = digest[i] ^ digest[i + 16];
}

AES_PHM_Encryption::AES_PHM_Encryption(RandomNumberGenerator& rng, const byte* pPassphrase, size_t uPassphraseLength,
                                       BufferedTransformation* pAttachment)
    : AES_PHM_Base(pPassphrase, uPassphraseLength, pAttachment), m_Rng(rng) {}

size_t AES_PHM_Encryption::Put2(const byte* pInput, size_t uLength, int messageEnd, bool blocking) {
    if (!blocking) throw BlockingInputOnly("AES_PHM_Encryption");
    Append(pInput, uLength);
    if (messageEnd == 0) return 0;

    const size_t uPlain = m_uLength;
    // Example: L = 20 gives n = 15 - 5 = 10, a 33-byte stream and a 61-byte output. L = 0 gives n
    // = 15 and the 46-byte minimum.
    const size_t n = cuPadUnit - uPlain % cuPadUnit;
    const size_t uStream = n + cuPadOverhead + uPlain;
    SecByteBlock out(uStream + cuSaltLength + cuMacLength);
    const byte r = m_Rng.GenerateByte();
    // The low nibble is n because r's low nibble is XORed in twice; the high nibble is r's high
    // XOR low nibble. With n = 5 and r = 0x3A the byte is 0x95.
    out[0] = byte(((n ^ r) & 0x0F) ^ ((r << 4) & 0xFF) ^ r);
    m_Rng.GenerateBlock(out + 1, n + 2);
    if (uPlain != 0) std::memcpy(out + n + cuPadOverhead, m_Buffer, uPlain);
    // The plain text now lives only in out, so the buffered copy is wiped before the length is
    // reset.
    SecureWipeBuffer(m_Buffer.data(), uPlain);
    ClearBuffer();
    byte* pSalt = out + uStream;
    m_Rng.GenerateBlock(pSalt, cuSaltLength);

    SecByteBlock iv(AES::BLOCKSIZE);
    DeriveIv(pSalt, iv);
    CFB_Mode<AES>::Encryption cipher(m_Key, m_Key.size(), iv);
    cipher.ProcessData(out, out, uStream);
    HMAC<SHA1>(m_Key, m_Key.size()).CalculateDigest(pSalt + cuSaltLength, out, uStream + cuSaltLength);
    Output(1, out, out.size(), messageEnd, blocking);
    return 0;
}

AES_PHM_Decryption::AES_PHM_Decryption(const byte* pPassphrase, size_t uPassphraseLength,
                                       BufferedTransformation* pAttachment)
    : AES_PHM_Base(pPassphrase, uPassphraseLength, pAttachment) {}

size_t AES_PHM_Decryption::Put2(const byte* pInput, size_t uLength, int messageEnd, bool blocking) {
    if (!blocking) throw BlockingInputOnly("AES_PHM_Decryption");
    Append(pInput, uLength);
    if (messageEnd == 0) return 0;

    const size_t uTotal = m_uLength;
    // Resetting the length first means a throw below leaves no message pending. The bytes stay in
    // m_Buffer for the steps that follow.
    ClearBuffer();
    if (uTotal < cuMinimumCipherTextLength) throw InvalidCiphertextOrKey();
    const size_t uSigned = uTotal - cuMacLength;
    if (!HMAC<SHA1>(m_Key, m_Key.size()).VerifyDigest(m_Buffer + uSigned, m_Buffer, uSigned))
        throw InvalidCiphertextOrKey();

    const size_t uStream = uSigned - cuSaltLength;
    SecByteBlock iv(AES::BLOCKSIZE);
    DeriveIv(m_Buffer + uStream, iv);
    CFB_Mode<AES>::Decryption cipher(m_Key, m_Key.size(), iv);
    cipher.ProcessData(m_Buffer, m_Buffer, uStream);
    // The low nibble gives the pad length; at least 18 bytes of stream make
    // every nibble value fit.
    const size_t uPad = (m_Buffer[0] & 0x0F) + cuPadOverhead;
    // Wipes the decrypted text from the buffer whether Output returns or throws.
    common::CScopeGuard wipe([&] { SecureWipeBuffer(m_Buffer.data(), uStream); });
    Output(1, m_Buffer + uPad, uStream - uPad, messageEnd, blocking);
    return 0;
}

}  // namespace CryptoPP
