/*
 * Keeps one content description record current under a recursive mutex: the bytes, their SHA-1 and
 * the parsed stripped-down record change only together, through Install. Every public entry point
 * first runs LoadFromRegistryOnce, so the registry copy seeds the state on the first call,
 * whichever call that is. Refresh sends the held digest through the fetch function, applies the
 * offline flags, and on a new record validates it, installs it and writes it back to the registry.
 * GetRecord falls back to Refresh only while nothing is held, and the convenience queries re-enter
 * the lock through GetRecord, which the recursive mutex permits.
 */
#include "records/CContentDescriptionManager.h"

#include <limits>

#include <cryptopp/sha.h>

#include "blob/IRegistry.h"

namespace Varn {

CContentDescriptionManager::CContentDescriptionManager(FetchFunction fetch,
                                                       std::shared_ptr<common::IRegistry> pRegistry,
                                                       GetOfflineStateFunction getOfflineState,
                                                       SetOfflineStateFunction setOfflineState)
    : m_Fetch(std::move(fetch)),
      m_pRegistry(std::move(pRegistry)),
      m_GetOfflineState(std::move(getOfflineState)),
      m_SetOfflineState(std::move(setOfflineState)) {}

CContentDescriptionManager::~CContentDescriptionManager() = default;

TSha1Digest CContentDescriptionManager::ComputeDigest(const std::vector<uint8_t>& bytes) {
    TSha1Digest digest{};
    // The static_assert ties the 20-byte array to Crypto++'s SHA-1 size, so a change to either
    // fails to compile instead of writing past the array.
    static_assert(sizeof(TSha1Digest) == CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(digest.data(), bytes.data(), bytes.size());
    return digest;
}

void CContentDescriptionManager::Install(std::vector<uint8_t> bytes, std::shared_ptr<CContentDescriptionRecord> pRecord) {
    // Bytes, record and digest change together, so the digest sent with the
    // next request always describes the record held.
    m_Digest = ComputeDigest(bytes);
    // bytes was hashed above, before this move leaves its contents unspecified.
    m_Bytes = std::move(bytes);
    m_pRecord = std::move(pRecord);
}

void CContentDescriptionManager::LoadFromRegistryOnce() {
    if (m_bLoadedFromRegistry) return;
    // The flag is set before reading, so a registry read that throws, or a stored record that
    // fails validation, is not retried on later calls in this process.
    m_bLoadedFromRegistry = true;
    if (!m_pRegistry || !m_pRegistry->ValueExists("", cszRegistryValueName)) return;
    std::vector<uint8_t> bytes = m_pRegistry->ReadBinaryValue("", cszRegistryValueName);
    try {
        auto pRecord = std::make_shared<CContentDescriptionRecord>(bytes, CContentDescriptionRecord::eStrippedDownRecord);
        Install(std::move(bytes), std::move(pRecord));
    } catch (const common::CMultiFieldBlob::CBlobException&) {
        // A damaged or outdated stored record is as good as none: the next
        // fetch sends the all-zero digest and receives a whole record.
    }
}

bool CContentDescriptionManager::Refresh() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    LoadFromRegistryOnce();
    // Checked before the fetch: with the state at 1 nothing is sent and the caller gets
    // CMustBeOnlineException, while a record already loaded from the registry stays held.
    if (m_GetOfflineState && m_GetOfflineState() == cuForcedOfflineState) throw CMustBeOnlineException();

    TContentDescriptionReply reply = m_Fetch(m_Digest);
    if (m_SetOfflineState) {
        // bFlag1 wins when both are set: the state becomes 2, and becomes 3 only when bFlag1 is
        // clear; with neither set the state is left alone. This runs before the record is
        // validated, so it takes effect even if validation below throws.
        if (reply.bFlag1) {
            m_SetOfflineState(2);
        } else if (reply.bFlag2) {
            m_SetOfflineState(3);
        }
    }
    if (!reply.bNewRecord) {
        // An unchanged answer is only acceptable when a record is held; with nothing held the
        // digest sent was all zero and a record was due.
        if (!m_pRecord) {
            throw common::CRuntimeError("The config server sent no content description record", common::cStaticText);
        }
        return false;
    }
    // Checked because the registry write below passes the length as uint32_t.
    if (reply.record.size() > std::numeric_limits<uint32_t>::max())
        throw common::CRuntimeError("Content description record too large", common::cStaticText);

    // Validate before anything is replaced: a bad record is never used.
    auto pRecord = std::make_shared<CContentDescriptionRecord>(reply.record, CContentDescriptionRecord::eStrippedDownRecord);
    Install(std::move(reply.record), std::move(pRecord));
    // Writes m_Bytes, since Install has moved from reply.record.
    if (m_pRegistry) m_pRegistry->SetBinaryValue("", cszRegistryValueName, m_Bytes.data(), uint32_t(m_Bytes.size()));
    return true;
}

std::shared_ptr<CContentDescriptionRecord> CContentDescriptionManager::GetRecord() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    LoadFromRegistryOnce();
    if (!m_pRecord) Refresh();
    return m_pRecord;
}

std::vector<uint8_t> CContentDescriptionManager::GetRecordBytes() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    LoadFromRegistryOnce();
    return m_Bytes;
}

TSha1Digest CContentDescriptionManager::GetDigest() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    LoadFromRegistryOnce();
    return m_Digest;
}

bool CContentDescriptionManager::HasRecord() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    LoadFromRegistryOnce();
    return m_pRecord != nullptr;
}

CAppRecord CContentDescriptionManager::GetAppRecord(uint32_t uAppId) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return GetRecord()->GetAppRecord(uAppId);
}

std::string CContentDescriptionManager::GetAppPublicKeyText(uint32_t uAppId) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return GetRecord()->GetAppPublicKeyText(uAppId);
}

}  // namespace Varn
