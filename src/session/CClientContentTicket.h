// A content ticket: the permission to open sessions for one application on
// one content server, until a moment.
//
// Stored as a multi-field blob with numeric field names (all integers
// little-endian, as everywhere in a blob):
//   16  AppId                    u32
//   17  ContentServerId          u32; cuLocalContentServerId for a ticket made
//                                from a configured address
//   18  ClientContentIPAddrPort  8 bytes: the address a client connects to,
//                                u32 address as held in CIPAddrPort (network
//                                order, so the dotted octets in order), u16
//                                port, 2 zero bytes
//   19  PublicContentIPAddrPort  8 bytes, same form; address 0xFFFFFFFF when
//                                the server has no public address known here
//   20  TimeValidFrom            u64 microseconds of the time library
//   21  TimeValidUntil           u64 microseconds of the time library
// Two tickets name the same server when the address words and the ports of
// field 18 are equal.
//
// A value type; not thread-safe beyond that. Building one from an image
// validates every field and throws CClientContentTicket::CValidateFieldsException
// naming the field, or the blob's own exceptions for a malformed image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blob/CMultiFieldBlob.h"
#include "records/CTypedRecord.h"
#include "net/CIPAddrPort.h"

namespace Varn {

class CClientContentTicket {
public:
    KORVO_RECORD_EXCEPTION(CClientContentTicket)

    // Field names.
    static constexpr uint32_t cuFieldAppId = 16;
    static constexpr uint32_t cuFieldContentServerId = 17;
    static constexpr uint32_t cuFieldClientContentIPAddrPort = 18;
    static constexpr uint32_t cuFieldPublicContentIPAddrPort = 19;
    static constexpr uint32_t cuFieldTimeValidFrom = 20;
    static constexpr uint32_t cuFieldTimeValidUntil = 21;
    // Size of an endpoint field.
    static constexpr uint32_t cuEndpointFieldSize = 8;
    // Server id of a ticket made locally from a configured address.
    static constexpr uint32_t cuLocalContentServerId = 0xFFFFFFFF;

    CClientContentTicket() = default;
    CClientContentTicket(uint32_t uAppId, uint32_t uContentServerId, const common::CIPAddrPort& clientContent,
                         const common::CIPAddrPort& publicContent, int64_t i64ValidFromUs, int64_t i64ValidUntilUs);
    // Parses and validates a serialized ticket.
    CClientContentTicket(const uint8_t* pImage, size_t uSize);

    std::vector<uint8_t> Serialize() const;

    uint32_t GetAppId() const noexcept { return m_uAppId; }
    uint32_t GetContentServerId() const noexcept { return m_uContentServerId; }
    const common::CIPAddrPort& GetClientContentIPAddrPort() const noexcept { return m_ClientContent; }
    const common::CIPAddrPort& GetPublicContentIPAddrPort() const noexcept { return m_PublicContent; }
    int64_t GetValidFromUs() const noexcept { return m_i64ValidFromUs; }
    int64_t GetValidUntilUs() const noexcept { return m_i64ValidUntilUs; }
    // Same address word and port as the ticket's client content endpoint.
    bool NamesServer(const common::CIPAddrPort& server) const noexcept {
        return m_ClientContent.m_u32IPAddr == server.m_u32IPAddr && m_ClientContent.m_u16Port == server.m_u16Port;
    }

    // The 8-byte endpoint form of fields 18 and 19.
    static void StoreEndpoint(const common::CIPAddrPort& endpoint, uint8_t* pOut) noexcept;
    static common::CIPAddrPort LoadEndpoint(const uint8_t* pIn) noexcept;

private:
    uint32_t m_uAppId = 0;
    uint32_t m_uContentServerId = cuLocalContentServerId;
    common::CIPAddrPort m_ClientContent;
    common::CIPAddrPort m_PublicContent;
    int64_t m_i64ValidFromUs = 0;
    int64_t m_i64ValidUntilUs = 0;
};

}  // namespace Varn
