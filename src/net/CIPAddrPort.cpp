/*
 * Converts IPv4 endpoints between "host:port" text, a network-order address with a host-order
 * port, and the 6-byte wire form. The text constructor splits the text with SplitIPAddrPortText,
 * which checks the port with ParsePort, and turns the host into an address with
 * GetIPAddrFromString, which may block on a name lookup. ParseIPAddrPortList cuts a list into
 * tokens and passes each one to that constructor. Serialize and Deserialize handle one record, and
 * SerializeIPAddrPorts and DeserializeIPAddrPorts handle packed arrays of them.
 */
#include "net/CIPAddrPort.h"

#include <cstdio>
#include <cstring>

#include "core/CRuntimeError.h"
#include "net/CNetworkException.h"
#include "platform/Socket.h"

namespace common {

namespace {

// Longest host name looked up for this machine's own address.
constexpr size_t cuMaxHostNameLength = 128;

// A decimal port from 1 to 65535; anything else (sign, blank, other
// characters, 0, too large) is not a port.
bool ParsePort(const std::string& text, uint16_t* pu16Port) noexcept {
    if (text.empty()) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
        // The check after each digit keeps value from overflowing: "70000" stops at its fifth
        // digit. Leading zeros are accepted, so "080" gives 80.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    *pu16Port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

CIPAddrPort::CIPAddrPort(const std::string& text, uint32_t u32DefaultIPAddrIfNotProvided,
                         uint16_t u16DefaultPortIfNotProvided) {
    std::string host;
    uint16_t u16Port = 0;
    bool bPortGiven = false;
    SplitIPAddrPortText(text, &host, &u16Port, &bPortGiven);
    // An empty host comes from text such as ":80" or "".
    if (host.empty()) {
        if (u32DefaultIPAddrIfNotProvided == cu32NoIPAddr)
            throw CRuntimeError("IP:port doesn't specify an IP addr: %s", text.c_str());
        // An empty host takes the default address it was given for.
        m_u32IPAddr = u32DefaultIPAddrIfNotProvided;
    } else {
        // Only a non-empty host gets here, so this constructor never uses the own-machine lookup
        // that GetIPAddrFromString does for "".
        m_u32IPAddr = GetIPAddrFromString(host);
    }
    if (!bPortGiven) {
        // A default of 0 means the caller requires the text to carry a port.
        if (u16DefaultPortIfNotProvided == 0) throw CRuntimeError("IP:port doesn't specify a port: %s", text.c_str());
        u16Port = u16DefaultPortIfNotProvided;
    }
    m_u16Port = u16Port;
}

CIPAddrPort CIPAddrPort::FromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t u16Port) noexcept {
    const uint8_t octets[4] = {a, b, c, d};
    uint32_t u32IPAddr;
    std::memcpy(&u32IPAddr, octets, 4);  // network order: the first octet first in memory
    return CIPAddrPort(u32IPAddr, u16Port);
}

std::string CIPAddrPort::ToString(char separator) const {
    char buffer[22];
    if (m_u32IPAddr == cu32AnyIPAddr) {
        std::snprintf(buffer, sizeof buffer, "INADDR_ANY%c%u", separator, unsigned(m_u16Port));
    } else {
        uint8_t o[4];
        // The octets are read in memory order, so the first octet prints first on any host.
        std::memcpy(o, &m_u32IPAddr, 4);
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u%c%u", unsigned(o[0]), unsigned(o[1]), unsigned(o[2]),
                      unsigned(o[3]), separator, unsigned(m_u16Port));
    }
    return buffer;
}

// Layout: 4 address bytes as held (network order), then the port low byte first.
void CIPAddrPort::Serialize(uint8_t* pOut) const noexcept {
    std::memcpy(pOut, &m_u32IPAddr, 4);
    // Example: port 8080 (0x1F90) is written as bytes 0x90, 0x1F.
    pOut[4] = uint8_t(m_u16Port);
    pOut[5] = uint8_t(m_u16Port >> 8);
}

CIPAddrPort CIPAddrPort::Deserialize(const uint8_t* pIn) noexcept {
    uint32_t u32IPAddr;
    std::memcpy(&u32IPAddr, pIn, 4);
    return CIPAddrPort(u32IPAddr, uint16_t(pIn[4] | (pIn[5] << 8)));
}

uint32_t GetIPAddrFromString(const std::string& text) {
    uint32_t u32IPAddr = 0;
    if (text.empty()) {
        // The extra zeroed byte ensures the name stays terminated even if it fills the buffer.
        char name[cuMaxHostNameLength + 1] = {};
        if (!platform::GetHostName(name, sizeof name)) throw CNetworkException("GetIPAddrFromString(): gethostname() failed");
        if (!platform::ResolveHostIPv4(name, &u32IPAddr))
            throw CNetworkException("GetIPAddrFromString(): No addresses returned by gethostname()");
        return u32IPAddr;
    }
    if (text == "INADDR_ANY") return cu32AnyIPAddr;
    // Dotted text is tried before any lookup, so numeric addresses never go to the resolver.
    if (platform::ParseIPv4Text(text.c_str(), &u32IPAddr)) return u32IPAddr;
    if (!platform::ResolveHostIPv4(text.c_str(), &u32IPAddr)) throw CNetworkException("Bad sIPAddr: " + text);
    return u32IPAddr;
}

void SplitIPAddrPortText(const std::string& text, std::string* pHost, uint16_t* pu16Port, bool* pbPortGiven) {
    // Only the first colon splits, so "a:b:c" gives host "a" and port text "b:c", which ParsePort
    // rejects.
    size_t colon = text.find(':');
    *pbPortGiven = false;
    if (colon == std::string::npos) {
        *pHost = text;
        return;
    }
    *pHost = text.substr(0, colon);
    std::string portText = text.substr(colon + 1);
    // "host:" counts as having no port, the same as text with no colon.
    if (portText.empty()) return;
    // Every TCP port from 1 to 65535 is valid; the system hands out its own
    // choices from 32768 upwards.
    if (!ParsePort(portText, pu16Port)) throw CNetworkException("Invalid port: " + portText);
    *pbPortGiven = true;
}

size_t ParseIPAddrPortList(const std::string& text, uint32_t u32DefaultIPAddrIfNotProvided,
                           uint16_t u16DefaultPortIfNotProvided, std::vector<CIPAddrPort>& out) {
    auto isSeparator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    size_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        std::string token;
        // Quotes let a token contain separators; a missing closing quote makes the token run to
        // the end of the text.
        if (text[i] == '"' || text[i] == '\'') {
            char quote = text[i++];
            size_t close = text.find(quote, i);
            if (close == std::string::npos) close = text.size();
            token = text.substr(i, close - i);
            // Skips the closing quote when there is one.
            i = close < text.size() ? close + 1 : close;
        } else {
            size_t start = i;
            while (i < text.size() && !isSeparator(text[i])) ++i;
            token = text.substr(start, i - start);
        }
        // An empty token, such as '' or "", adds nothing.
        if (token.empty()) continue;
        // If a later token throws, the endpoints already appended stay in out.
        out.emplace_back(token, u32DefaultIPAddrIfNotProvided, u16DefaultPortIfNotProvided);
        ++count;
    }
    return count;
}

size_t SerializeIPAddrPorts(const std::vector<CIPAddrPort>& vec, uint8_t* pOut, size_t uSizeOfOut) {
    // Comparing against the quotient avoids multiplying: 3 endpoints need 18 bytes, and 17 / 6 = 2
    // < 3, so a 17-byte buffer throws.
    if (vec.size() > uSizeOfOut / cuSizeOfSerializedIPAddrPort)
        throw CRuntimeError("Append(pData,len) Not enough space in raw buffer", cStaticText);
    for (size_t i = 0; i < vec.size(); ++i) vec[i].Serialize(pOut + i * cuSizeOfSerializedIPAddrPort);
    return vec.size() * cuSizeOfSerializedIPAddrPort;
}

size_t DeserializeIPAddrPorts(const uint8_t* pIn, size_t uSizeOfSerializedIPAddrPorts, std::vector<CIPAddrPort>& out) {
    // Example: 12 bytes give 2 endpoints; 13 bytes throw before anything is appended.
    if (uSizeOfSerializedIPAddrPorts % cuSizeOfSerializedIPAddrPort != 0)
        throw CRuntimeError("Invalid uSizeOfSerializedIPAddrPorts", cStaticText);
    size_t count = uSizeOfSerializedIPAddrPorts / cuSizeOfSerializedIPAddrPort;
    // One reserve ensures the loop does not reallocate for each record.
    out.reserve(out.size() + count);
    for (size_t i = 0; i < count; ++i) out.push_back(CIPAddrPort::Deserialize(pIn + i * cuSizeOfSerializedIPAddrPort));
    return count;
}

}  // namespace common
