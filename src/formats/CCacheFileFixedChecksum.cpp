/*
 * Takes ownership of a serialized checksum block, parses it into a CFileIdChecksumTable and, when
 * the block carries a non-zero signature and a key text is given, verifies that signature in the
 * constructor. VerifySignature turns the hex key text into DER, builds a verifier for 1024-bit
 * keys and checks the table's signed part. Problems with the key become
 * CSignatureCheckFailedException with a reason; a signature that does not verify becomes the plain
 * exception.
 */
#include "formats/CCacheFileFixedChecksum.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/DebugAssert.h"
#include "core/HexText.h"
#include "formats/RsaKeys.h"

namespace Varn {

namespace {

constexpr const char* cszSource = "CacheFileFixedChecksum.cpp";
// Application keys are 1024-bit: their signatures fill the block's 128 bytes.
constexpr unsigned cuApplicationKeyBits = 8 * common::cuSizeofDigitalSignature;

std::vector<uint8_t> DecodeKeyText(const std::string& text) {
    std::optional<std::vector<uint8_t>> der = common::HexDecode(text);
    // An empty optional means the text is not hexadecimal; that reason is appended to the standard
    // failure message.
    if (!der) throw CSignatureCheckFailedException("the public key is not hexadecimal text");
    return std::move(*der);
}

}  // namespace

CCacheFileFixedChecksum::CCacheFileFixedChecksum(common::CMallocedBlock& serializedBlock,
                                                 const std::string& publicKeyHex, uint32_t uVersion)
    : m_SerializedBlock(std::move(serializedBlock)), m_uVersion(uVersion) {
    // The table keeps pointers into m_SerializedBlock, so it is built only after the block has
    // been moved into the member, never from the caller's emptied block.
    m_uSerializedSize = m_SerializedBlock.Size();
    m_pTable = std::make_unique<CFileIdChecksumTable>(m_SerializedBlock.Get(), m_SerializedBlock.Size());
    const uint8_t* m_pu8Signature = m_pTable->GetSignature();
    if (!(m_pu8Signature == (m_SerializedBlock.Get() + m_SerializedBlock.Size() - common::cuSizeofDigitalSignature)))
        common::DebugAssert("m_pu8Signature == (m_SerializedBlock.get() + m_SerializedBlock.GetSize() - "
                            "common::cuSizeofDigitalSignature)",
                            cszSource, __LINE__);
    // All-zero bytes mark an unsigned block; a single non-zero byte anywhere counts as signed, and
    // the signature must then verify.
    m_bSignaturePresent = std::any_of(m_pu8Signature, m_pu8Signature + common::cuSizeofDigitalSignature,
                                      [](uint8_t b) { return b != 0; });
    // An unsigned block or an empty key leaves m_bVerified false without throwing; callers tell
    // these cases apart through IsSignaturePresent and IsSignatureVerified.
    if (!m_bSignaturePresent || publicKeyHex.empty()) return;
    if (!VerifySignature(*m_pTable, publicKeyHex)) throw CSignatureCheckFailedException();
    m_bVerified = true;
}

CCacheFileFixedChecksum::~CCacheFileFixedChecksum() = default;

bool CCacheFileFixedChecksum::VerifySignature(const CFileIdChecksumTable& table, const std::string& publicKeyHex) {
    const std::vector<uint8_t> der = DecodeKeyText(publicKeyHex);
    std::unique_ptr<CRSAVerifier> pVerifier;
    try {
        pVerifier = MakeRSAVerifier(der.data(), der.size(), cuApplicationKeyBits, "the public key");
    } catch (const common::CRuntimeError& e) {
        throw CSignatureCheckFailedException(e.what());
    }
    try {
        // A Crypto++ exception during verification counts as a mismatch, so the constructor
        // reports it as the plain signature failure, with no reason attached.
        return pVerifier->VerifyMessage(table.GetSignedPart(), table.GetSignedPartSize(), table.GetSignature(),
                                        common::cuSizeofDigitalSignature);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

}  // namespace Varn
