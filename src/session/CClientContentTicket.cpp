/*
 * Converts a content ticket to and from a multi-field blob. The parsing constructor reads two u32
 * numbers, two 8-byte endpoint fields and two u64 times, and turns any missing or malformed field
 * into CClientContentTicket's validation failure naming that field. Serialize writes the same six
 * fields with the same encodings, so its output parses back into the same values. Each endpoint is
 * a little-endian u32 address and u16 port followed by two zero bytes.
 */
#include "session/CClientContentTicket.h"

#include "core/ByteIO.h"

namespace Varn {

namespace {

// Declared noreturn, so the lambdas below never return a value after a bad field.
[[noreturn]] void FailField(const char* pszField) {
    CClientContentTicket::FailValidation(std::string("CClientContentTicket: bad or missing field ") + pszField);
}

}  // namespace

CClientContentTicket::CClientContentTicket(uint32_t uAppId, uint32_t uContentServerId,
                                           const common::CIPAddrPort& clientContent,
                                           const common::CIPAddrPort& publicContent, int64_t i64ValidFromUs,
                                           int64_t i64ValidUntilUs)
    : m_uAppId(uAppId), m_uContentServerId(uContentServerId), m_ClientContent(clientContent),
      m_PublicContent(publicContent), m_i64ValidFromUs(i64ValidFromUs), m_i64ValidUntilUs(i64ValidUntilUs) {}

CClientContentTicket::CClientContentTicket(const uint8_t* pImage, size_t uSize) {
    // The blob takes a u32 size, so a larger image is rejected before the cast could truncate it.
    if (uSize > UINT32_MAX) FailField("image size");
    common::CMultiFieldBlob blob(common::CMultiFieldBlob::eCopyOnWrite, pImage, static_cast<uint32_t>(uSize));
    // A number field of the wrong width throws the blob's "wrong size"
    // exception; turn every field problem into this record's failure.
    auto number32 = [&blob](uint32_t uField, const char* pszName) {
        uint32_t u = 0;
        try {
            if (!blob.GetFieldAsU32(uField, &u)) FailField(pszName);
        } catch (const CValidateFieldsException&) {
            // Passes FailField's own failure through unchanged, so only the blob's exceptions are
            // translated below.
            throw;
        } catch (const common::CMultiFieldBlob::CBlobException&) {
            FailField(pszName);
        }
        return u;
    };
    auto number64 = [&blob](uint32_t uField, const char* pszName) {
        uint64_t u = 0;
        try {
            if (!blob.GetFieldAsU64(uField, &u)) FailField(pszName);
        } catch (const CValidateFieldsException&) {
            throw;
        } catch (const common::CMultiFieldBlob::CBlobException&) {
            FailField(pszName);
        }
        // Times are stored as u64 and read back as signed microseconds. Serialize casts the same
        // way, so negative values round-trip.
        return static_cast<int64_t>(u);
    };
    auto endpoint = [&blob](uint32_t uField, const char* pszName) {
        uint32_t uLength = 0;
        const uint8_t* p = blob.FindField(uField, &uLength);
        // The length must be exactly cuEndpointFieldSize, so LoadEndpoint never reads past the
        // field.
        if (p == nullptr || uLength != cuEndpointFieldSize) FailField(pszName);
        return LoadEndpoint(p);
    };
    m_uAppId = number32(cuFieldAppId, "AppId");
    m_uContentServerId = number32(cuFieldContentServerId, "ContentServerId");
    m_ClientContent = endpoint(cuFieldClientContentIPAddrPort, "ClientContentIPAddrPort");
    m_PublicContent = endpoint(cuFieldPublicContentIPAddrPort, "PublicContentIPAddrPort");
    m_i64ValidFromUs = number64(cuFieldTimeValidFrom, "TimeValidFrom");
    m_i64ValidUntilUs = number64(cuFieldTimeValidUntil, "TimeValidUntil");
}

std::vector<uint8_t> CClientContentTicket::Serialize() const {
    common::CMultiFieldBlob blob;
    blob.AddOrUpdateFieldU32(cuFieldAppId, m_uAppId);
    blob.AddOrUpdateFieldU32(cuFieldContentServerId, m_uContentServerId);
    uint8_t au8Endpoint[cuEndpointFieldSize];
    StoreEndpoint(m_ClientContent, au8Endpoint);
    blob.AddOrUpdateField(cuFieldClientContentIPAddrPort, au8Endpoint, cuEndpointFieldSize);
    StoreEndpoint(m_PublicContent, au8Endpoint);
    blob.AddOrUpdateField(cuFieldPublicContentIPAddrPort, au8Endpoint, cuEndpointFieldSize);
    blob.AddOrUpdateFieldU64(cuFieldTimeValidFrom, static_cast<uint64_t>(m_i64ValidFromUs));
    blob.AddOrUpdateFieldU64(cuFieldTimeValidUntil, static_cast<uint64_t>(m_i64ValidUntilUs));
    return blob.GetSerializedImageCopy();
}

// The pad bytes are written as zero. LoadEndpoint ignores bytes 6 and 7.
void CClientContentTicket::StoreEndpoint(const common::CIPAddrPort& endpoint, uint8_t* pOut) noexcept {
    common::StoreLE32(pOut, endpoint.m_u32IPAddr);
    common::StoreLE16(pOut + 4, endpoint.m_u16Port);
    pOut[6] = 0;
    pOut[7] = 0;
}

common::CIPAddrPort CClientContentTicket::LoadEndpoint(const uint8_t* pIn) noexcept {
    common::CIPAddrPort endpoint;
    endpoint.m_u32IPAddr = common::LoadLE32(pIn);
    endpoint.m_u16Port = common::LoadLE16(pIn + 4);
    return endpoint;
}

}  // namespace Varn
