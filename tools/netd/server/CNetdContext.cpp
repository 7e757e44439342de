// The shared pieces of korvo-netd: request log, context, role registry, files.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "IRole.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"

namespace netd {

CRequestLog::CRequestLog(const std::string& path) {
    if (path.empty()) {
        m_pFile = stdout;
        return;
    }
    m_pFile = std::fopen(path.c_str(), "a");
    if (m_pFile == nullptr) throw common::CRuntimeError("Cannot open request log " + path);
    m_bOwned = true;
}

CRequestLog::~CRequestLog() {
    if (m_bOwned) std::fclose(m_pFile);
}

void CRequestLog::Write(const std::string& role, const common::CIPAddrPort& peer, const std::string& text) {
    Write(role + " " + peer.ToString() + " " + text);
}

void CRequestLog::Write(const std::string& line) {
    // Peer bytes may end up in a line: keep the log one printable line each.
    std::string clean = line;
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = '?';
    std::lock_guard<std::mutex> guard(m_Lock);
    std::fprintf(m_pFile, "%s\n", clean.c_str());
    std::fflush(m_pFile);
}

// ---------------------------------------------------------------------------

CNetdContext::CNetdContext(std::string rootDirectory, std::set<std::string> faults, CRequestLog& log)
    : m_RootDirectory(std::move(rootDirectory)), m_Faults(std::move(faults)), m_Log(log) {
    std::string path = RootPath(cszNetdConfigFile);
    std::ifstream in(path);
    if (!in) throw common::CRuntimeError("Cannot read " + path + " (is " + m_RootDirectory + " a network root?)");
    m_Config.LoadStream(in);
}

std::string CNetdContext::GetString(const std::string& name, const std::string& defaultValue) const {
    const common::CNamedArgs* pRoot = m_Config.Find("");
    const std::string* pValue = pRoot ? pRoot->Find(name) : nullptr;
    return pValue && !pValue->empty() ? *pValue : defaultValue;
}

uint32_t CNetdContext::GetUnsigned(const std::string& name, uint32_t uDefault) const {
    std::string text = GetString(name);
    if (text.empty()) return uDefault;
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 10);
    } catch (...) {
        used = 0;
    }
    if (used != text.size() || text[0] == '-' || value > 0xFFFFFFFFul)
        throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + name + " is not an unsigned number: " + text);
    return static_cast<uint32_t>(value);
}

uint16_t CNetdContext::GetPort(const std::string& name, uint16_t uDefault) const {
    uint32_t uPort = GetUnsigned(name, uDefault);
    if (uPort > 65535) throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + name + " is not a port");
    return static_cast<uint16_t>(uPort);
}

namespace {
std::mutex& FaultLock() {
    static std::mutex s_Lock;
    return s_Lock;
}
std::map<std::string, std::string>& FaultTable() {
    static std::map<std::string, std::string> s_Table;
    return s_Table;
}
std::vector<CRoleEntry>& RoleTable() {
    static std::vector<CRoleEntry> s_Table;
    return s_Table;
}
}  // namespace

void CNetdContext::DescribeFault(const std::string& name, const std::string& description) {
    std::lock_guard<std::mutex> guard(FaultLock());
    FaultTable()[name] = description;
}

std::map<std::string, std::string> CNetdContext::KnownFaults() {
    std::lock_guard<std::mutex> guard(FaultLock());
    return FaultTable();
}

bool CNetdContext::IsKnownFault(const std::string& name) {
    std::lock_guard<std::mutex> guard(FaultLock());
    if (FaultTable().count(name) != 0) return true;
    size_t uColon = name.rfind(':');
    if (uColon == std::string::npos || uColon + 1 == name.size()) return false;
    for (size_t i = uColon + 1; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return FaultTable().count(name.substr(0, uColon) + ":N") != 0;
}

void CNetdContext::Announce(uint8_t uKind, const common::CIPAddrPort& endpoint) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Announced[uKind].push_back(endpoint);
}

std::vector<common::CIPAddrPort> CNetdContext::Announced(uint8_t uKind) const {
    std::lock_guard<std::mutex> guard(m_Lock);
    auto it = m_Announced.find(uKind);
    return it == m_Announced.end() ? std::vector<common::CIPAddrPort>{} : it->second;
}

void CNetdContext::AddClientSetting(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_ClientSettings += name + "=" + value + "\n";
}

void CNetdContext::AddClientConfigLines(const std::string& lines) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_ClientSettings += lines;
}

void CNetdContext::AddClientDirectoryServer(const common::CIPAddrPort& endpoint) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_ClientDirectoryServers.push_back(endpoint);
}

std::string CNetdContext::ClientConfigText() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::ostringstream text;
    text << "# Client configuration for the korvo-netd serving " << m_RootDirectory << "\n";
    if (!m_ClientDirectoryServers.empty()) {
        text << "GeneralDirectoryServer_FindServerIPAddrPorts=\"";
        for (size_t i = 0; i < m_ClientDirectoryServers.size(); ++i)
            text << (i ? " " : "") << m_ClientDirectoryServers[i].ToString();
        text << "\"\n";
    }
    text << m_ClientSettings;
    return text.str();
}

// ---------------------------------------------------------------------------

CRoleRegistrar::CRoleRegistrar(const char* name, int order, RoleFactory factory) {
    RoleTable().push_back(CRoleEntry{name, order, std::move(factory)});
}

std::vector<CRoleEntry> RegisteredRoles() {
    std::vector<CRoleEntry> roles = RoleTable();
    std::stable_sort(roles.begin(), roles.end(), [](const CRoleEntry& a, const CRoleEntry& b) { return a.order < b.order; });
    return roles;
}

// ---------------------------------------------------------------------------

size_t WholeLengthPrefixedMessage(const uint8_t* pData, size_t uSize, uint32_t uMaxLength) {
    if (uSize < 4) return 0;
    uint32_t uLength = common::LoadBE32(pData);
    if (uLength == 0 || uLength > uMaxLength)
        throw common::CRuntimeError("ProtocolError - Bad message LengthPrefix", common::cStaticText);
    return uSize - 4 < uLength ? 0 : 4 + size_t(uLength);
}

size_t AnswerVersionHandshake(const uint8_t* pData, size_t uSize, CReplyQueue& reply, uint32_t uExpected, bool bRefuse) {
    if (uSize < 4) return 0;
    uint32_t uVersion = common::LoadBE32(pData);
    bool bAccept = !bRefuse && uVersion == uExpected;
    if (bAccept)
        reply.Add({1});
    else
        reply.AddLast({0}, false, "handshake refused version " + std::to_string(uVersion));
    return 4;
}

void ThrowNotEnough(const char* pszWhat) {
    throw common::CRuntimeError(std::string("ProtocolError - Not enough data for ExtractNext(") + pszWhat + ")");
}

void RequireConsumed(const common::CByteReader& reader) {
    if (reader.Remaining() != 0)
        throw common::CRuntimeError("ProtocolError - Message not fully consumed", common::cStaticText);
}

uint32_t ParseConfigU32(const std::string& what, const std::string& text) {
    uint32_t value = 0;
    const char* pEnd = text.data() + text.size();
    auto [pStop, error] = std::from_chars(text.data(), pEnd, value);
    if (text.empty() || error != std::errc() || pStop != pEnd)
        throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + what + " is not an unsigned number: " + text);
    return value;
}

std::map<uint32_t, const common::CNamedArgs*> NumberedNamespaces(const CNetdContext& context, const std::string& prefix) {
    std::map<uint32_t, const common::CNamedArgs*> spaces;
    for (const auto& [space, args] : context.Config().Spaces())
        if (space.rfind(prefix, 0) == 0) spaces[ParseConfigU32(space, space.substr(prefix.size()))] = &args;
    return spaces;
}

std::string NamespaceValue(const common::CNamedArgs& args, const char* pszName) {
    const std::string* p = args.Find(pszName);
    return p ? *p : std::string();
}

void AppendEndpoint(common::CByteWriter& writer, const common::CIPAddrPort& endpoint) {
    uint8_t serialized[common::cuSizeOfSerializedIPAddrPort];
    endpoint.Serialize(serialized);
    writer.Append(serialized, sizeof serialized);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::CRuntimeError("Cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw common::CRuntimeError("Cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw common::CRuntimeError("Cannot rename " + temporary + " to " + path);
}

}  // namespace netd
