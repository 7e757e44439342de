// A checksum block received from a content server, owned and, when signed,
// verified with the application's public key before anything reads it.
//
// The key is the application's RSA public key as hexadecimal text of its
// X.509 SubjectPublicKeyInfo (DER); the signature is RSASSA-PKCS1-v1_5 with
// SHA-1 over the block less its last cuSizeofDigitalSignature bytes, so the
// key has 1024 bits. A block whose signature bytes are all zero, or a call
// with an empty key text, is accepted without verification.
//
// Throws what CFileIdChecksumTable throws, and CSignatureCheckFailedException
// ("Signature check failed for Checksum block") when the signature does not
// verify; a key text that is not hexadecimal DER of an RSA public key fails
// the same way, with the reason appended. Thread-safety: immutable after
// construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "formats/CFileIdChecksumTable.h"
#include "core/CRuntimeError.h"
#include "core/CMallocedBlock.h"

namespace Varn {

class CCacheFileFixedChecksum {
public:
    class CException : public common::CRuntimeError {
    public:
        explicit CException(const std::string& message) : CRuntimeError(message) {}
        CException(const char* staticText, common::CStaticText) noexcept : CRuntimeError(staticText, common::cStaticText) {}
        KORVO_CLONEABLE(CException)
    };

    // Takes the block (serializedBlock is left empty), then checks it.
    CCacheFileFixedChecksum(common::CMallocedBlock& serializedBlock, const std::string& publicKeyHex,
                            uint32_t uVersion);
    virtual ~CCacheFileFixedChecksum();
    CCacheFileFixedChecksum(const CCacheFileFixedChecksum&) = delete;
    CCacheFileFixedChecksum& operator=(const CCacheFileFixedChecksum&) = delete;

    const CFileIdChecksumTable& GetTable() const noexcept { return *m_pTable; }
    // Whether any signature byte is non-zero.
    bool IsSignaturePresent() const noexcept { return m_bSignaturePresent; }
    // Whether the signature was checked against a key (and passed).
    bool IsSignatureVerified() const noexcept { return m_bVerified; }
    uint32_t GetVersion() const noexcept { return m_uVersion; }

    // Whether the signature over the table verifies with the key text (see
    // above); throws CSignatureCheckFailedException with the reason when the
    // key text cannot be used.
    static bool VerifySignature(const CFileIdChecksumTable& table, const std::string& publicKeyHex);

private:
    common::CMallocedBlock m_SerializedBlock;
    std::unique_ptr<CFileIdChecksumTable> m_pTable;
    size_t m_uSerializedSize = 0;
    bool m_bSignaturePresent = false;
    bool m_bVerified = false;
    uint32_t m_uVersion;
};

// "Signature check failed for Checksum block"
class CSignatureCheckFailedException : public CCacheFileFixedChecksum::CException {
public:
    CSignatureCheckFailedException() noexcept : CException("Signature check failed for Checksum block", common::cStaticText) {}
    explicit CSignatureCheckFailedException(const std::string& reason)
        : CException("Signature check failed for Checksum block: " + reason) {}
    KORVO_CLONEABLE(CSignatureCheckFailedException)
};

}  // namespace Varn
