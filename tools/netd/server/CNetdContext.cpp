/*
 * Holds what every role of the process shares: netd.cfg, read once in the constructor, and the
 * --fault names, plus lists that roles add to while running. The announced endpoints, the client
 * settings, the client directory servers and the shared objects all sit behind one mutex, so roles
 * on different threads can add to them at any time. ClientConfigText joins them into the client
 * file.
 */
#include "server/CNetdContext.h"

#include <sstream>

#include "core/CRuntimeError.h"
#include "server/NetdConfigKeys.h"
#include "server/NetdConfigValues.h"

namespace netd {

// m_Config is declared after m_RootDirectory, so it is built from the member that already holds
// the moved path; the parameter is empty by then.
CNetdContext::CNetdContext(std::string rootDirectory, std::set<std::string> faults, CRequestLog& log)
    : m_RootDirectory(std::move(rootDirectory)),
      m_Faults(std::move(faults)),
      m_Log(log),
      m_Config(LoadNetdConfigFile(m_RootDirectory)) {}

std::string CNetdContext::GetString(const std::string& name, const std::string& defaultValue) const {
    const common::CNamedArgs* pRoot = m_Config.Find("");
    const std::string* pValue = pRoot ? pRoot->Find(name) : nullptr;
    // An empty value counts as absent, so "Port=" in netd.cfg gives the default, just as leaving
    // the line out does.
    return pValue && !pValue->empty() ? *pValue : defaultValue;
}

std::string CNetdContext::Where(const std::string& nameSpace, const std::string& name) const {
    const uint32_t uLine = m_Config.LineOf(nameSpace, name);
    const std::string file = RootPath(cszNetdConfigFile);
    // LineOf gives 0 for a setting the file does not contain, which yields the bare file path.
    return uLine == 0 ? file : file + " line " + std::to_string(uLine);
}

uint32_t CNetdContext::GetUnsigned(const std::string& name, uint32_t uDefault) const {
    std::string text = GetString(name);
    // Going through GetString means an empty value also falls back to uDefault rather than
    // reaching the parser.
    return text.empty() ? uDefault : ParseLenientConfigU32(name, text);
}

uint16_t CNetdContext::GetPort(const std::string& name, uint16_t uDefault) const {
    uint32_t uPort = GetUnsigned(name, uDefault);
    // The default also passes this range check; a value such as 70000 throws, and the message
    // quotes the text as written.
    if (uPort > 65535) throw common::CRuntimeError(std::string(cszNetdConfigFile) + ": " + NotAPortText(name, GetString(name)));
    return static_cast<uint16_t>(uPort);
}

bool CNetdContext::HasFault(EFault eFault) const { return m_Faults.count(FaultEntryOf(eFault).pszName) != 0; }

void CNetdContext::Announce(uint8_t uKind, const common::CIPAddrPort& endpoint) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Endpoints of one kind keep the order of the calls, which is the order Announced hands back.
    m_Announced[uKind].push_back(endpoint);
}

std::vector<common::CIPAddrPort> CNetdContext::Announced(uint8_t uKind) const {
    std::lock_guard<std::mutex> guard(m_Lock);
    auto it = m_Announced.find(uKind);
    // Returns a copy, so the caller can iterate it without holding the lock.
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
    // The directory servers come first as one quoted, space-separated value; then come the
    // settings and verbatim lines, in the order they were added.
    text << m_ClientSettings;
    return text.str();
}

}  // namespace netd
