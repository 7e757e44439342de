// The network root and the running server as the roles see it: netd.cfg, the
// faults turned on, the request log, what the roles announce to the directory
// server, and the client "Korvo.cfg" that serve writes.
//
// Made once by serve before the roles; the roles keep a reference for the
// life of the process. The constructor reads and checks netd.cfg
// (LoadNetdConfigFile in NetdConfigKeys.h) and throws what that throws:
// common::CRuntimeError, and for a malformed line the reader's exceptions,
// each message naming the file and the line. Everything after construction
// is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "config/CHierarchicalNamedArgs.h"
#include "net/CIPAddrPort.h"
#include "server/CRequestLog.h"
#include "server/FaultTable.h"

namespace netd {

class CNetdContext {
public:
    // faults: names given to --fault, each known to the fault table.
    CNetdContext(std::string rootDirectory, std::set<std::string> faults, CRequestLog& log);

    // The network root directory and a path inside it.
    const std::string& RootDirectory() const noexcept { return m_RootDirectory; }
    std::string RootPath(const std::string& relative) const { return m_RootDirectory + "/" + relative; }

    // "netd.cfg" of the root, in the syntax of "Korvo.cfg".
    const common::CHierarchicalNamedArgs& Config() const noexcept { return m_Config; }
    // Where a setting stands, for messages: "<root>/netd.cfg line <n>", or
    // "<root>/netd.cfg" when netd.cfg does not set it.
    std::string Where(const std::string& nameSpace, const std::string& name) const;
    // A root-namespace value, or the default when absent or empty.
    std::string GetString(const std::string& name, const std::string& defaultValue = "") const;
    // A root-namespace unsigned value (ParseLenientConfigU32); the default
    // when absent or empty.
    uint32_t GetUnsigned(const std::string& name, uint32_t uDefault) const;
    // A port (0..65535); anything else throws.
    uint16_t GetPort(const std::string& name, uint16_t uDefault) const;

    // Whether --fault turned on a fault that takes no number.
    bool HasFault(EFault eFault) const;
    // The --fault names as given, in name order (numbered ones with their
    // number), for the roles that read numbers or pick one of several.
    const std::set<std::string>& FaultNames() const noexcept { return m_Faults; }

    CRequestLog& Log() noexcept { return m_Log; }

    // Endpoints the directory server hands out for a server kind, in the
    // order announced.
    void Announce(uint8_t uKind, const common::CIPAddrPort& endpoint);
    std::vector<common::CIPAddrPort> Announced(uint8_t uKind) const;

    // Lines of the client "Korvo.cfg" that serve writes ("name=value").
    void AddClientSetting(const std::string& name, const std::string& value);
    // Verbatim lines (each ending in a line feed).
    void AddClientConfigLines(const std::string& lines);
    // Directory servers listed in the client configuration, in order.
    void AddClientDirectoryServer(const common::CIPAddrPort& endpoint);
    std::string ClientConfigText() const;

    // One object of type T for all roles, made on first use: how roles that
    // different factories create find each other (the content servers and
    // the content-server directory).
    template <typename T>
    T& Shared() {
        std::lock_guard<std::mutex> guard(m_Lock);
        std::shared_ptr<void>& p = m_Shared[std::type_index(typeid(T))];
        if (!p) p = std::make_shared<T>();
        return *static_cast<T*>(p.get());
    }

private:
    std::string m_RootDirectory;
    std::set<std::string> m_Faults;
    CRequestLog& m_Log;
    common::CHierarchicalNamedArgs m_Config;
    mutable std::mutex m_Lock;
    std::map<uint8_t, std::vector<common::CIPAddrPort>> m_Announced;
    std::string m_ClientSettings;
    std::vector<common::CIPAddrPort> m_ClientDirectoryServers;
    std::map<std::type_index, std::shared_ptr<void>> m_Shared;
};

}  // namespace netd
