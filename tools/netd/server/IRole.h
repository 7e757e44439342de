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
// Every connection is served by one event loop (CNetdServer): the role makes
// a session object per connection (NewSession), which is handed the bytes
// as they arrive, takes whole requests one at a time and queues the replies
// (CReplyQueue). A session never blocks and never touches the socket; the
// loop sends the queued replies as the peer reads them and stops reading a
// connection's further requests while its queued reply is large, so
// requests on one connection are answered strictly in order. Whatever a
// session throws is written to the request log as a rejected request; the
// replies queued before still go out, then the connection is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "config/CHierarchicalNamedArgs.h"
#include "core/ByteIO.h"
#include "CReplyQueue.h"
#include "net/CIPAddrPort.h"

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
    // A name ending in ":N" takes a decimal number there ("cs-cut-after:N"
    // is given as "cs-cut-after:100").
    static void DescribeFault(const std::string& name, const std::string& description);
    static std::map<std::string, std::string> KnownFaults();
    static bool IsKnownFault(const std::string& name);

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
    // different registrars create find each other (the content servers and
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

// One connection as its role serves it.
class ISession {
public:
    virtual ~ISession() = default;
    // Right after accept (a stall fault stalls here).
    virtual void Start(CReplyQueue& reply) {}
    // pData holds the bytes received and not taken yet. Takes the first
    // request when it is whole: queues its answer and returns its size; 0
    // when more bytes are needed. Throws for a malformed request. Not called
    // again once the reply queue has ended.
    virtual size_t Consume(const uint8_t* pData, size_t uSize, CReplyQueue& reply) = 0;
    // The peer closed its sending direction before the queue ended, leaving
    // uPending bytes of an unfinished request. Whatever this throws is
    // logged as a rejected request.
    virtual void PeerClosed(size_t uPending, CReplyQueue& reply) {}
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
    // The session of a new connection (roles that listen).
    virtual std::unique_ptr<ISession> NewSession() { return nullptr; }
    // False for a role that only contributes settings (Started is called
    // with the empty marker and nothing listens).
    virtual bool Listens() const { return true; }
    // Artificial pause before each accept (tests of slow servers); 0: none.
    // Such a role listens with a backlog of one.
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

// Size of the length-prefixed message (u32 big-endian length L, then L
// bytes) at the start of pData, prefix included, once all of it is there; 0
// while bytes are missing. L of 0 or above uMaxLength throws
// common::CRuntimeError "ProtocolError - Bad message LengthPrefix".
size_t WholeLengthPrefixedMessage(const uint8_t* pData, size_t uSize, uint32_t uMaxLength);

// The version handshake of the content roles: u32 version -> u8 1 when it
// is uExpected and the role does not refuse, else u8 0, logged, and the
// connection ends. Returns the bytes taken: 0 while fewer than 4 are there.
size_t AnswerVersionHandshake(const uint8_t* pData, size_t uSize, CReplyQueue& reply, uint32_t uExpected, bool bRefuse);

// Request parsing of the roles: "ProtocolError - Not enough data for
// ExtractNext(<what>)" and "ProtocolError - Message not fully consumed".
[[noreturn]] void ThrowNotEnough(const char* pszWhat);
void RequireConsumed(const common::CByteReader& reader);

// A whole decimal number within 32 bits (no sign, nothing after it) of
// netd.cfg; what names the setting in the error.
uint32_t ParseConfigU32(const std::string& what, const std::string& text);

// The namespaces "<prefix><decimal id>" of netd.cfg by id (the servers of a
// role, "PublicContentServer.2 ...").
std::map<uint32_t, const common::CNamedArgs*> NumberedNamespaces(const CNetdContext& context, const std::string& prefix);

// A value of a namespace; empty when absent.
std::string NamespaceValue(const common::CNamedArgs& args, const char* pszName);

// The 6-byte wire form of an endpoint.
void AppendEndpoint(common::CByteWriter& writer, const common::CIPAddrPort& endpoint);

// Reads a whole file; throws common::CRuntimeError naming it on failure.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Writes through a temporary file renamed over the target, so a reader never
// sees half a file.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace netd
