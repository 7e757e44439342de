// One IPv4 endpoint, its text form and its 6-byte serialized form.
//
// Text form: "a.b.c.d:port" ("INADDR_ANY:port" for address 0).
// Serialized form, 6 bytes per endpoint, records back to back with no count
// (directory-server replies, persisted address caches):
//   bytes 0-3  address exactly as held, i.e. network order (octets a b c d)
//   bytes 4-5  port, low byte first
//
// Plain value type; parsing may resolve host names (blocking) and throws
// CNetworkException / CRuntimeError as documented per function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace common {

// Address value meaning "no address" (the empty marker of address caches).
inline constexpr uint32_t cu32NoIPAddr = 0xFFFFFFFFu;
// Address value meaning "any address".
inline constexpr uint32_t cu32AnyIPAddr = 0;
// Bytes of one serialized endpoint.
inline constexpr uint32_t cuSizeOfSerializedIPAddrPort = 6;

class CIPAddrPort {
public:
    // The empty marker: no address, port 0.
    CIPAddrPort() noexcept = default;
    // u32IPAddr in network order, u16Port in host order.
    CIPAddrPort(uint32_t u32IPAddr, uint16_t u16Port) noexcept : m_u32IPAddr(u32IPAddr), m_u16Port(u16Port) {}
    // Parses "host[:port]". The host part goes through GetIPAddrFromString;
    // when it is empty the default address is used, or, when that is
    // cu32NoIPAddr, CRuntimeError "IP:port doesn't specify an IP addr: <text>".
    // A missing port takes the default, or, when that is 0, CRuntimeError
    // "IP:port doesn't specify a port: <text>". A port that is not a decimal
    // number from 1 to 65535 gives CNetworkException "Invalid port: <port>".
    CIPAddrPort(const std::string& text, uint32_t u32DefaultIPAddrIfNotProvided, uint16_t u16DefaultPortIfNotProvided);

    // Address from four octets in dotted order.
    static CIPAddrPort FromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t u16Port) noexcept;

    bool IsNone() const noexcept { return m_u32IPAddr == cu32NoIPAddr; }
    // "a.b.c.d<sep>port", or "INADDR_ANY<sep>port" for address 0.
    std::string ToString(char separator = ':') const;

    // Writes the 6-byte form; pOut must have room for 6 bytes.
    void Serialize(uint8_t* pOut) const noexcept;
    static CIPAddrPort Deserialize(const uint8_t* pIn) noexcept;

    friend bool operator==(const CIPAddrPort& a, const CIPAddrPort& b) noexcept {
        return a.m_u32IPAddr == b.m_u32IPAddr && a.m_u16Port == b.m_u16Port;
    }
    friend bool operator!=(const CIPAddrPort& a, const CIPAddrPort& b) noexcept { return !(a == b); }

    uint32_t m_u32IPAddr = cu32NoIPAddr;  // network order
    uint16_t m_u16Port = 0;                // host order
};

// Address text into a network-order address. "" gives this machine's first
// address; "INADDR_ANY" gives 0; dotted text is converted; anything else is
// looked up as a host name. Failures: CNetworkException
// "GetIPAddrFromString(): gethostname() failed",
// "GetIPAddrFromString(): No addresses returned by gethostname()",
// "Bad sIPAddr: <text>".
uint32_t GetIPAddrFromString(const std::string& text);

// Splits "host:port" at the first ':'. *pbPortGiven tells whether a port
// text followed. The port must be a decimal number from 1 to 65535, else
// CNetworkException "Invalid port: <port text>".
void SplitIPAddrPortText(const std::string& text, std::string* pHost, uint16_t* pu16Port, bool* pbPortGiven);

// Parses a list of endpoints separated by commas, blanks or tabs; a token may
// be enclosed in double or single quotes. Appends in order; returns the
// number appended. Failures as for the CIPAddrPort text constructor.
size_t ParseIPAddrPortList(const std::string& text, uint32_t u32DefaultIPAddrIfNotProvided,
                           uint16_t u16DefaultPortIfNotProvided, std::vector<CIPAddrPort>& out);

// Writes 6 * vec.size() bytes; a smaller buffer gives CRuntimeError
// "Append(pData,len) Not enough space in raw buffer". Returns bytes written.
size_t SerializeIPAddrPorts(const std::vector<CIPAddrPort>& vec, uint8_t* pOut, size_t uSizeOfOut);
// Appends size / 6 endpoints to out and returns their number; a size that is
// not a multiple of 6 gives CRuntimeError "Invalid uSizeOfSerializedIPAddrPorts".
size_t DeserializeIPAddrPorts(const uint8_t* pIn, size_t uSizeOfSerializedIPAddrPorts, std::vector<CIPAddrPort>& out);

}  // namespace common
