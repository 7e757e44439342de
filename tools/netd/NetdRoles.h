// Server roles of korvo-netd and the registry they add themselves to.
//
// A role is one listening endpoint that speaks one protocol (directory
// server, config server, ...). A .cpp file in tools/netd adds its roles with
// a static registrar:
//
//   static netd::CRoleRegistrar s_Csds("csds", 30, [](netd::CNetdContext& context) {
//       std::vector<std::unique_ptr<netd::IRole>> roles;
//       roles.push_back(std::make_unique<CCsdsRole>(context));
//       return roles;
//   });
//
// `serve` creates the roles of every registrar in ascending order, starts
// each on 127.0.0.1 (its configured port, or a free one for port 0), calls
// Started with the bound endpoint (where a role announces itself to the
// directory server with CNetdContext::Announce and adds settings to the
// client configuration), then writes the ports file and the client
// "Korvo.cfg" and serves until the process is stopped.
//
// Serve runs on the connection's own thread, concurrently with other
// connections: a role keeps its shared state immutable after Started or
// guards it. Whatever Serve throws is written to the request log as a
// rejected request, and the connection is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/CHierarchicalNamedArgs.h"
#include "net/CIPAddrPort.h"
#include "net/CTcpServer.h"

namespace netd {

// One line per request, to a file or standard output; thread-safe, flushed
// at every line so that tests and tail -f see it at once.
class CRequestLog {
public:
    // Empty path: standard output.
    explicit CRequestLog(const std::string& path);
    ~CRequestLog();
    CRequestLog(const CRequestLog&) = delete;
    CRequestLog& operator=(const CRequestLog&) = delete;

    // "<role> <peer> <text>"
    void Write(const std::string& role, const common::CIPAddrPort& peer, const std::string& text);
    void Write(const std::string& line);

private:
    std::mutex m_Lock;
    std::FILE* m_pFile = nullptr;
    bool m_bOwned = false;
};

// The network root and the running server as the roles see it.
class CNetdContext {
public:
    CNetdContext(std::string rootDirectory, std::set<std::string> faults, CRequestLog& log);

    // The network root directory and a path inside it.
    const std::string& RootDirectory() const noexcept { return m_RootDirectory; }
    std::string RootPath(const std::string& relative) const { return m_RootDirectory + "/" + relative; }

    // "netd.cfg" of the root, in the syntax of "Korvo.cfg".
    const common::CHierarchicalNamedArgs& Config() const noexcept { return m_Config; }
    // A root-namespace value, or the default when absent or empty.
    std::string GetString(const std::string& name, const std::string& defaultValue = "") const;
    // A root-namespace unsigned value; a value that is not a number throws.
    uint32_t GetUnsigned(const std::string& name, uint32_t uDefault) const;
    // A port (0..65535); anything else throws.
    uint16_t GetPort(const std::string& name, uint16_t uDefault) const;

    // Named faults given on the command line (--fault NAME).
    bool HasFault(const std::string& name) const { return m_Faults.count(name) != 0; }
    const std::set<std::string>& Faults() const noexcept { return m_Faults; }
    // Registers a fault name with its description (for --help and checks).
    static void DescribeFault(const std::string& name, const std::string& description);
    static std::map<std::string, std::string> KnownFaults();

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

private:
    std::string m_RootDirectory;
    std::set<std::string> m_Faults;
    CRequestLog& m_Log;
    common::CHierarchicalNamedArgs m_Config;
    mutable std::mutex m_Lock;
    std::map<uint8_t, std::vector<common::CIPAddrPort>> m_Announced;
    std::string m_ClientSettings;
    std::vector<common::CIPAddrPort> m_ClientDirectoryServers;
};

class IRole {
public:
    virtual ~IRole() = default;
    // Name in the request log and the ports file ("directory", "config", ...).
    virtual std::string Name() const = 0;
    // Port to listen on; 0 lets the system choose.
    virtual uint16_t Port() const = 0;
    // Called once the role listens, before any connection is served.
    virtual void Started(const common::CIPAddrPort& endpoint) {}
    // Serves one connection.
    virtual void Serve(common::CTcpServerConnection& connection) = 0;
    // Limits of the role's server (message size, idle timeout).
    virtual common::CTcpServerLimits Limits() const { return {}; }
    // False for a role that only contributes settings (Started is called
    // with the empty marker and nothing listens).
    virtual bool Listens() const { return true; }
    // Artificial pause before each accept (tests of slow servers); 0: none.
    virtual uint32_t AcceptDelayMs() const { return 0; }
};

using RoleList = std::vector<std::unique_ptr<IRole>>;
using RoleFactory = std::function<RoleList(CNetdContext& context)>;

class CRoleRegistrar {
public:
    // order: roles start in ascending order (directory 10, config 20, ...).
    CRoleRegistrar(const char* name, int order, RoleFactory factory);
};

struct CRoleEntry {
    std::string name;
    int order;
    RoleFactory factory;
};
// Every registered factory, in start order.
std::vector<CRoleEntry> RegisteredRoles();

// Key pair files of a network root (DER). The instance public key is signed
// with the root private key (RSASSA-PKCS1-v1_5, SHA-1) as the config server
// hands it out.
inline constexpr const char* cszRootPrivateKeyFile = "keys/root_private.der";
inline constexpr const char* cszRootPublicKeyFile = "keys/root_public.der";
inline constexpr const char* cszInstancePrivateKeyFile = "keys/instance_private.der";
inline constexpr const char* cszInstancePublicKeyFile = "keys/instance_public.der";
inline constexpr const char* cszInstancePublicKeySignatureFile = "keys/instance_public.sig";
inline constexpr const char* cszNetdConfigFile = "netd.cfg";

// Reads a whole file; throws common::CRuntimeError naming it on failure.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Writes through a temporary file renamed over the target, so a reader never
// sees half a file.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace netd
