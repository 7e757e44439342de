// Process-wide caches of server endpoints, one per kind of server found
// through the directory servers, persisted in the client registry so that a
// later run starts without asking a directory server.
//
// A cache holds an ordered list whose last element is the current endpoint.
// A command locks the cache (Lock loads the persisted list the first time),
// takes GetCurrent, drops an endpoint that fails (MarkCurrentBad), refreshes
// the list from a directory server when it runs out, and unlocks (Unlock
// saves the list when it changed). ConnectThroughAddressCache runs that
// pattern for the commands.
//
// Persisted form, under the registry key "KorvoServerAddressCache":
//   <GetName()>             binary: the list, 6 bytes per endpoint (address
//                           in dotted order, port low byte first), first
//                           element first
//   <GetName()>_timestamp   string: time library text of the moment of saving
//                           minus a random 0-1439 whole minutes
// A list expires 14 days after its timestamp.
//
// Thread-safety: each cache has its own recursive lock, held by a command
// from choosing an endpoint until it has connected. The operations below
// other than Lock/Unlock expect the caller to hold it. Registry failures
// propagate as the registry's exceptions; a persisted list whose size is not
// a multiple of 6 fails with "Invalid uSizeOfSerializedIPAddrPorts".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CRuntimeError.h"
#include "net/CIPAddrPort.h"
#include "net/CSocket.h"

namespace common {
class CCommandStatusControl;
class IRegistry;
}  // namespace common

namespace Varn {

// Registry key of every persisted cache.
inline constexpr const char* cszServerAddressCacheKey = "KorvoServerAddressCache";
inline constexpr const char* cszTimestampSuffix = "_timestamp";
// A persisted list older than this is discarded (microseconds).
inline constexpr uint64_t cu64ServerAddressCacheLifetimeUs = 1209600000000ull;  // 14 days
// Root values of the client's own addresses (network order).
inline constexpr const char* cszClientLocalIPAddressValue = "ClientLocalIPAddress";
inline constexpr const char* cszClientExternalIPAddressValue = "ClientExternalIPAddress";

// Where the caches, the client's addresses and the instance key persist
// themselves: the client registry unless a test installs another store.
using RegistryProvider = std::function<std::shared_ptr<common::IRegistry>()>;
// Installs the store (an empty function restores the client registry) and
// returns the previous one.
RegistryProvider SetDiscoveryRegistryProvider(RegistryProvider provider);
std::shared_ptr<common::IRegistry> GetDiscoveryRegistry();

class IServerAddressCache {
public:
    IServerAddressCache();
    virtual ~IServerAddressCache();
    IServerAddressCache(const IServerAddressCache&) = delete;
    IServerAddressCache& operator=(const IServerAddressCache&) = delete;

    // The last element of the list; the empty marker (no address, port 0)
    // when the list is empty.
    virtual common::CIPAddrPort GetCurrent();
    // Drops the current endpoint (nothing when the list is empty).
    virtual void MarkCurrentBad();
    virtual void Clear();
    // Empties the list, then fills it from a directory server. A failure
    // leaves the list empty (and dirty) and propagates.
    virtual void Refresh();
    virtual void FetchFromDirectory(std::vector<common::CIPAddrPort>& list) = 0;
    // Writes the list (or deletes the values when it is empty).
    virtual void Save();
    // Reads the persisted list, discarding an expired one.
    virtual void Load();
    // Registry value name of this kind.
    virtual std::string GetName() const = 0;

    // Enters the lock; loads the persisted list on the first call.
    void Lock();
    // Saves when the list changed, then leaves the lock.
    void Unlock();

    void SetStatusControl(common::CCommandStatusControl* pStatusControl) noexcept { m_pStatusControl = pStatusControl; }
    common::CCommandStatusControl* GetStatusControl() const noexcept { return m_pStatusControl; }

    // Inspection and set-up (tests, tools); the caller holds the lock.
    const std::vector<common::CIPAddrPort>& GetList() const noexcept { return m_List; }
    void SetList(std::vector<common::CIPAddrPort> list);
    bool IsDirty() const noexcept { return m_bDirty; }
    bool IsLoaded() const noexcept { return m_bLoaded; }
    // Forgets the in-memory state so that the next Lock loads again.
    void Unload();

protected:
    std::recursive_mutex m_Lock;
    bool m_bLoaded = false;
    std::vector<common::CIPAddrPort> m_List;
    bool m_bDirty = false;
    common::CCommandStatusControl* m_pStatusControl = nullptr;
};

// Config servers (directory kind 3).
class CConfigServerIPAddressCache : public IServerAddressCache {
public:
    void FetchFromDirectory(std::vector<common::CIPAddrPort>& list) override;
    std::string GetName() const override { return "ConfigServerIPAddrPort"; }
};

// Content-server directory servers (directory kind 6).
class CCSDSIPAddressCache : public IServerAddressCache {
public:
    void FetchFromDirectory(std::vector<common::CIPAddrPort>& list) override;
    std::string GetName() const override { return "ContentServerDirectoryServerIPAddrPort"; }
};

// Ticket validation servers (directory kind 7).
class CVTSIPAddressCache : public IServerAddressCache {
public:
    void FetchFromDirectory(std::vector<common::CIPAddrPort>& list) override;
    std::string GetName() const override { return "ValidateTicketServerIPAddrPort"; }
};

// Master authentication servers: kind 0 with the selector as 4 extra bytes;
// when that yields nothing, kind 26, which must yield exactly one endpoint
// (else CFailedToFindMasterAuthenticationServerException).
class CMasterAuthenticationServerAddressCache : public IServerAddressCache {
public:
    explicit CMasterAuthenticationServerAddressCache(uint32_t uSelector) : m_uSelector(uSelector) {}
    void FetchFromDirectory(std::vector<common::CIPAddrPort>& list) override;
    std::string GetName() const override;
    uint32_t GetSelector() const noexcept { return m_uSelector; }

private:
    uint32_t m_uSelector;
};

// Slave authentication servers: kind 28 with the selector as 4 extra bytes.
class CSlaveAuthenticationServerAddressCache : public IServerAddressCache {
public:
    explicit CSlaveAuthenticationServerAddressCache(uint32_t uSelector) : m_uSelector(uSelector) {}
    void FetchFromDirectory(std::vector<common::CIPAddrPort>& list) override;
    std::string GetName() const override;
    uint32_t GetSelector() const noexcept { return m_uSelector; }

private:
    uint32_t m_uSelector;
};

class CFailedToFindMasterAuthenticationServerException : public common::CRuntimeError {
public:
    CFailedToFindMasterAuthenticationServerException() noexcept
        : CRuntimeError("Failed to find Master AuthenticationServer", common::cStaticText) {}
    KORVO_CLONEABLE(CFailedToFindMasterAuthenticationServerException)
};

// The process-wide caches, created on first use and kept for the process.
CConfigServerIPAddressCache& GetConfigServerIPAddressCache();
CCSDSIPAddressCache& GetCSDSIPAddressCache();
CVTSIPAddressCache& GetVTSIPAddressCache();
// One cache per selector value.
CMasterAuthenticationServerAddressCache& GetMasterAuthenticationServerAddressCache(uint32_t uSelector);
CSlaveAuthenticationServerAddressCache& GetSlaveAuthenticationServerAddressCache(uint32_t uSelector);
// Drops the in-memory state of every process-wide cache (tests).
void UnloadAllServerAddressCaches();

// Holds a cache's lock with a status control set. Release resets the
// control and unlocks (saving when changed; a save failure propagates); the
// destructor does the same when Release was not called, swallowing a save
// failure because an exception is already on its way.
class CServerAddressCacheLock {
public:
    CServerAddressCacheLock(IServerAddressCache& cache, common::CCommandStatusControl* pStatusControl);
    ~CServerAddressCacheLock();
    CServerAddressCacheLock(const CServerAddressCacheLock&) = delete;
    CServerAddressCacheLock& operator=(const CServerAddressCacheLock&) = delete;
    void Release();

private:
    IServerAddressCache& m_Cache;
    bool m_bHeld = true;
};

// Connects one endpoint (the connect only, no handshake).
using ConnectFunction = std::function<common::CSocket(const common::CIPAddrPort&)>;

// The pattern a command follows when it names no server: under the cache's
// lock, try the current endpoint and drop each that fails to connect; when
// the list is exhausted, refresh it from a directory server and connect to
// its current endpoint, letting that failure propagate. With no endpoint
// after the refresh, throws common::CRuntimeError(pszNoServerMessage).
// When the caller's control asks for an abort, the failure propagates at
// once and the endpoint is kept (an abort says nothing about the server).
// *pConnected receives the endpoint used. With bAllowRefresh false an
// exhausted list is not refreshed and an invalid socket is returned;
// *pbRefreshed tells whether a refresh happened.
common::CSocket ConnectThroughAddressCache(IServerAddressCache& cache, common::CCommandStatusControl* pStatusControl,
                                           const ConnectFunction& connect, const char* pszNoServerMessage,
                                           common::CIPAddrPort* pConnected = nullptr, bool bAllowRefresh = true,
                                           bool* pbRefreshed = nullptr);

// Locks the cache, drops its current endpoint and unlocks: what a command
// does when a connected server proves unacceptable.
void MarkCurrentServerBad(IServerAddressCache& cache);

// The client's own addresses (network order). Set writes both to the
// registry ("ClientLocalIPAddress" first) unless both equal what the process
// already holds. Get returns the value held when nonzero, else the registry
// value, else 0.
void SetClientIPAddresses(uint32_t u32External, uint32_t u32Local);
uint32_t GetClientExternalIPAddress();
uint32_t GetClientLocalIPAddress();

}  // namespace Varn
