#include "server/RoleAddress.h"

#include <cstring>

#include "core/CRuntimeError.h"
#include "server/CNetdContext.h"
#include "server/NetdConfigValues.h"

namespace netd {

namespace {

// One decimal number of at most uMaxDigits digits, at most uMax.
bool ReadDecimal(const std::string& text, size_t& at, size_t uMaxDigits, uint32_t uMax, uint32_t& value) {
    size_t start = at;
    value = 0;
    // The digit cap also keeps value from overflowing, at most 99999 for 5 digits. With 3 digits
    // and a maximum of 255, "256" fails; "0001" stops after "000" and leaves "1" for the caller,
    // which then fails on a missing dot or on text left over.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < uMaxDigits)
        value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
    return at != start && value <= uMax;
}

// The listening address and port parts, and the announced address.
void ReadAddressSettings(CRoleAddress& address, const std::string& listen, const std::string& announced) {
    if (!listen.empty()) {
        common::CIPAddrPort endpoint = ParseConfigAddress(address.listenSetting, listen, true);
        address.u32ListenIP = endpoint.m_u32IPAddr;
        address.bListenIPGiven = true;
        if (endpoint.m_u16Port != 0) {
            if (!address.portSetting.empty() && endpoint.m_u16Port != address.u16ListenPort)
                throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + address.listenSetting +
                                            " and " + address.portSetting + " give two ports");
            address.u16ListenPort = endpoint.m_u16Port;
            address.portSetting = address.listenSetting;
        }
    }
    if (!announced.empty()) {
        common::CIPAddrPort endpoint = ParseConfigAddress(address.announcedSetting, announced, true);
        address.u32AnnouncedIP = endpoint.m_u32IPAddr;
        // Port 0 here means the listening port is announced.
        address.u16AnnouncedPort = endpoint.m_u16Port;
    }
}

CRoleAddress WithDefaults(uint16_t u16DefaultPort) {
    CRoleAddress address;
    address.u32ListenIP = common::CIPAddrPort::FromOctets(127, 0, 0, 1, 0).m_u32IPAddr;
    address.u16ListenPort = u16DefaultPort;
    return address;
}

}  // namespace

std::optional<common::CIPAddrPort> ReadConfigAddress(const std::string& text, bool bPortAllowed) {
    uint8_t octets[4] = {};
    size_t at = 0;
    bool bGood = true;
    for (int i = 0; i < 4 && bGood; ++i) {
        uint32_t value = 0;
        bGood = (i == 0 || (at < text.size() && text[at++] == '.')) && ReadDecimal(text, at, 3, 255, value);
        octets[i] = static_cast<uint8_t>(value);
    }
    uint32_t uPort = 0;
    if (bGood && bPortAllowed && at < text.size() && text[at] == ':')
        bGood = ReadDecimal(text, ++at, 5, 65535, uPort) && uPort != 0;
    // Any text left over, such as a fifth octet or a trailing blank, refuses the whole address.
    if (!bGood || at != text.size()) return std::nullopt;
    return common::CIPAddrPort::FromOctets(octets[0], octets[1], octets[2], octets[3], static_cast<uint16_t>(uPort));
}

std::string NotAnAddressText(const std::string& setting, const std::string& text, bool bPortAllowed) {
    return setting + " is not an IPv4 address" + (bPortAllowed ? "[:port]" : "") + ": " + text;
}

common::CIPAddrPort ParseConfigAddress(const std::string& setting, const std::string& text, bool bPortAllowed) {
    std::optional<common::CIPAddrPort> endpoint = ReadConfigAddress(text, bPortAllowed);
    if (!endpoint)
        throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + NotAnAddressText(setting, text, bPortAllowed));
    return *endpoint;
}

CRoleAddress RootRoleAddress(const CNetdContext& context, const std::string& prefix, uint16_t u16DefaultPort) {
    CRoleAddress address = WithDefaults(context.GetPort(prefix + "Port", u16DefaultPort));
    // A second lookup tells whether Port was present at all, so that the two-ports check in
    // ReadAddressSettings fires only for a port actually written in netd.cfg.
    if (!context.GetString(prefix + "Port").empty()) address.portSetting = prefix + "Port";
    address.listenSetting = prefix + "ListenAddress";
    address.announcedSetting = prefix + "AnnouncedAddress";
    ReadAddressSettings(address, context.GetString(address.listenSetting), context.GetString(address.announcedSetting));
    // When no setting gave a port, messages still name <prefix>Port as the place to set one.
    if (address.portSetting.empty()) address.portSetting = prefix + "Port";
    return address;
}

CRoleAddress NamespaceRoleAddress(const common::CNamedArgs& args, const std::string& space, uint16_t u16DefaultPort) {
    CRoleAddress address = WithDefaults(u16DefaultPort);
    const std::string port = NamespaceValue(args, "Port");
    if (!port.empty()) {
        uint32_t uPort = ParseConfigU32(space + " Port", port);
        // Read strictly, then bounded here: "70000" gives "ContentServer.2 Port is not a port:
        // 70000", while "0" is taken and means a free port.
        if (uPort > 0xFFFF)
            throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + NotAPortText(space + " Port", port));
        address.u16ListenPort = static_cast<uint16_t>(uPort);
        address.portSetting = space + " Port";
    }
    address.listenSetting = space + " ListenAddress";
    address.announcedSetting = space + " AnnouncedAddress";
    ReadAddressSettings(address, NamespaceValue(args, "ListenAddress"), NamespaceValue(args, "AnnouncedAddress"));
    if (address.portSetting.empty()) address.portSetting = space + " Port";
    return address;
}

std::string DottedText(const common::CIPAddrPort& endpoint) {
    uint8_t p[common::cuSizeOfSerializedIPAddrPort];  // the address octets in dotted order, then the port
    endpoint.Serialize(p);
    // The octets come from the serialized form, in dotted order; the port is taken from the field
    // itself.
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
           std::to_string(p[3]) + ":" + std::to_string(endpoint.m_u16Port);
}

CRoleAddress LoopbackRoleAddress(const std::string& what) {
    CRoleAddress address = WithDefaults(0);
    // All three setting names are the fault's text, so any message about this address names the
    // fault.
    address.listenSetting = address.portSetting = address.announcedSetting = what;
    return address;
}

}  // namespace netd
