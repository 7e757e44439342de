/*
 * Keeps lists of server endpoints per server kind, persisted in one registry key with a backdated
 * timestamp and refilled from the general directory servers when they run out. A cache is used
 * only between Lock and Unlock, normally through CServerAddressCacheLock: the first Lock loads the
 * persisted list, and Unlock saves it when something changed. The current server is the last list
 * element, so marking it bad pops it and makes the one before it current.
 * ConnectThroughAddressCache walks the list that way and, when it is used up, refreshes from the
 * directory once. The client's external and local addresses are kept in memory and in the same
 * registry, which SetDiscoveryRegistryProvider can replace.
 */
#include "discovery/ServerAddressCache.h"

#include <map>

#include "blob/ClientRegistry.h"
#include "blob/IRegistry.h"
#include "core/CCommandStatusControl.h"
#include "core/DebugAssert.h"
#include "discovery/GeneralDirectoryServer.h"
#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"
#include "time/CTime.h"
#include "time/CUnpackedTime.h"

namespace Varn {

namespace {

// Guards Provider(), the function installed by SetDiscoveryRegistryProvider.
std::mutex& ProviderLock() {
    static std::mutex s_Lock;
    return s_Lock;
}
RegistryProvider& Provider() {
    static RegistryProvider s_Provider;
    return s_Provider;
}

// Registry key handles are exclusive, so every access of the caches' key
// (from any cache, on any thread) goes through this one lock and opens the
// key only for the length of one operation.
std::mutex& CacheKeyLock() {
    static std::mutex s_Lock;
    return s_Lock;
}

// Now minus a random 0-1439 whole minutes, so that persisted lists written
// at one moment do not all expire at the same moment.
std::string BackdatedTimestamp() {
    // For example, a draw of 90 stamps the list 1 hour 30 minutes before now, so Load expires it
    // that much earlier than the full lifetime.
    int64_t minutes = common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance().GenerateWord32(0, 1439);
    return (BSL::CTime::Now() - minutes * 60 * BSL::CTime::ciMicrosecondsPerSecond).ToString();
}

// Drops endpoints no server can be reached at: a directory server's reply is
// not trusted to be sensible, and the "no address" value would be taken for
// the end of the list.
void KeepUsableEndpoints(std::vector<common::CIPAddrPort>& list) {
    std::vector<common::CIPAddrPort> usable;
    for (const common::CIPAddrPort& e : list)
        if (e.m_u32IPAddr != common::cu32NoIPAddr && e.m_u32IPAddr != common::cu32AnyIPAddr && e.m_u16Port != 0)
            usable.push_back(e);
    // Keeps the surviving endpoints in their original order, so the back of the list stays the
    // same current server unless it was dropped.
    list.swap(usable);
}

// FindServerIPAddrPortsWithFallback appends to list, and the filter then runs over the whole list;
// every caller passes a list that is empty.
void FetchKind(uint8_t uKind, std::vector<common::CIPAddrPort>& list, common::CCommandStatusControl* pStatusControl,
               const void* pExtra = nullptr, uint32_t uExtraLen = 0) {
    FindServerIPAddrPortsWithFallback(uKind, list, pStatusControl, pExtra, uExtraLen);
    KeepUsableEndpoints(list);
}

}  // namespace

// Returns the previous provider so a caller can restore it; an empty provider makes
// GetDiscoveryRegistry use the client registry.
RegistryProvider SetDiscoveryRegistryProvider(RegistryProvider provider) {
    std::lock_guard<std::mutex> guard(ProviderLock());
    RegistryProvider previous = std::move(Provider());
    Provider() = std::move(provider);
    return previous;
}

// The provider is copied under the lock and called after it is released, so ProviderLock is not
// held while a registry is made.
std::shared_ptr<common::IRegistry> GetDiscoveryRegistry() {
    RegistryProvider provider;
    {
        std::lock_guard<std::mutex> guard(ProviderLock());
        provider = Provider();
    }
    if (provider) return provider();
    return common::GetClientRegistry();
}

// ---------------------------------------------------------------------------

IServerAddressCache::IServerAddressCache() = default;
IServerAddressCache::~IServerAddressCache() = default;

// The no-address value returned for an empty list is what ConnectThroughAddressCache stops on
// through IsNone.
common::CIPAddrPort IServerAddressCache::GetCurrent() {
    if (m_List.empty()) return common::CIPAddrPort(common::cu32NoIPAddr, 0);
    return m_List.back();
}

// Setting m_bDirty makes the next Unlock persist the shorter list.
void IServerAddressCache::MarkCurrentBad() {
    if (m_List.empty()) return;
    m_List.pop_back();
    m_bDirty = true;
}

void IServerAddressCache::Clear() {
    if (m_List.empty()) return;
    m_List.clear();
    m_bDirty = true;
}

// The list is cleared and marked dirty before fetching, so if the fetch throws, Unlock saves an
// empty list, which Save turns into deleting the stored values.
void IServerAddressCache::Refresh() {
    m_List.clear();
    m_bDirty = true;
    FetchFromDirectory(m_List);
}

// Called only from Lock, with m_Lock already held; CacheKeyLock is taken as well because the
// registry key is shared by every cache. No stored list gives an empty list; a list without a
// timestamp gets a new backdated one and is kept.
void IServerAddressCache::Load() {
    std::lock_guard<std::mutex> guard(CacheKeyLock());
    std::shared_ptr<common::IRegistry> registry = GetDiscoveryRegistry();
    registry->CreateKey(cszServerAddressCacheKey);  // dropped at once: only makes sure it exists
    m_List.clear();
    const std::string name = GetName();
    const std::string timestampName = name + cszTimestampSuffix;
    if (!registry->ValueExists(cszServerAddressCacheKey, name)) return;

    if (!registry->ValueExists(cszServerAddressCacheKey, timestampName)) {
        registry->SetStringValue(cszServerAddressCacheKey, timestampName, BackdatedTimestamp());
    } else {
        bool bParsed = false;
        BSL::CTime saved;
        try {
            std::string text = registry->GetStringValue(cszServerAddressCacheKey, timestampName);
            saved = BSL::CTime(BSL::CUnpackedTime::FromString(text));
            bParsed = true;
        } catch (...) {
            // An unreadable timestamp is dropped; the list itself still counts.
            registry->DeleteValueNoThrow(cszServerAddressCacheKey, timestampName);
        }
        // With the timestamp at 10:00, the list is dropped from 10:00 plus the lifetime onward,
        // both values deleted and the cache left empty.
        if (bParsed && BSL::CTime::Now() >= saved + int64_t(cu64ServerAddressCacheLifetimeUs)) {
            registry->DeleteValueNoThrow(cszServerAddressCacheKey, name);
            registry->DeleteValueNoThrow(cszServerAddressCacheKey, timestampName);
            return;
        }
    }

    // Reached when the timestamp is unexpired, was just written, or could not be read.
    std::vector<uint8_t> bytes = registry->ReadBinaryValue(cszServerAddressCacheKey, name);
    // Save never stores an empty value, so a stored list holds at least one endpoint.
    KORVO_CHECK(!bytes.empty(), "ServerAddressCache", 151);
    std::vector<common::CIPAddrPort> list;
    common::DeserializeIPAddrPorts(bytes.data(), bytes.size(), list);
    m_List.swap(list);
}

void IServerAddressCache::Save() {
    std::lock_guard<std::mutex> guard(CacheKeyLock());
    std::shared_ptr<common::IRegistry> registry = GetDiscoveryRegistry();
    registry->CreateKey(cszServerAddressCacheKey);
    const std::string name = GetName();
    const std::string timestampName = name + cszTimestampSuffix;
    // An empty list is stored as no value at all, which keeps the stored lists non-empty.
    if (m_List.empty()) {
        registry->DeleteValueNoThrow(cszServerAddressCacheKey, name);
        registry->DeleteValueNoThrow(cszServerAddressCacheKey, timestampName);
        return;
    }
    std::vector<uint8_t> bytes(m_List.size() * common::cuSizeOfSerializedIPAddrPort);
    common::SerializeIPAddrPorts(m_List, bytes.data(), bytes.size());
    registry->SetBinaryValue(cszServerAddressCacheKey, name, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Each save writes a fresh backdated timestamp, so any change restarts the lifetime.
    registry->SetStringValue(cszServerAddressCacheKey, timestampName, BackdatedTimestamp());
}

// On return m_Lock stays held until Unlock. Load runs only until it succeeds once; after a failure
// the lock is released and m_bLoaded stays false, so the next Lock tries again.
void IServerAddressCache::Lock() {
    m_Lock.lock();
    if (m_bLoaded) return;
    try {
        Load();
    } catch (...) {
        m_Lock.unlock();
        throw;
    }
    m_bLoaded = true;
    // The list was just read from the registry, so there is nothing to save yet.
    m_bDirty = false;
}

void IServerAddressCache::Unlock() {
    // m_bDirty is cleared before saving, so a failed save is not retried on the next Unlock; the
    // lock is released whether or not Save throws.
    bool bSave = m_bDirty;
    m_bDirty = false;
    try {
        if (bSave) Save();
    } catch (...) {
        m_Lock.unlock();
        throw;
    }
    m_Lock.unlock();
}

void IServerAddressCache::SetList(std::vector<common::CIPAddrPort> list) {
    m_List = std::move(list);
    m_bDirty = true;
}

// Unsaved changes are discarded, and the next Lock reads the registry again.
void IServerAddressCache::Unload() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    m_List.clear();
    m_bLoaded = false;
    m_bDirty = false;
    m_pStatusControl = nullptr;
}

// ---------------------------------------------------------------------------

void CConfigServerIPAddressCache::FetchFromDirectory(std::vector<common::CIPAddrPort>& list) {
    FetchKind(eServerKindConfig, list, m_pStatusControl);
}

void CCSDSIPAddressCache::FetchFromDirectory(std::vector<common::CIPAddrPort>& list) {
    FetchKind(eServerKindContentServerDirectory, list, m_pStatusControl);
}

void CVTSIPAddressCache::FetchFromDirectory(std::vector<common::CIPAddrPort>& list) {
    FetchKind(eServerKindValidateTicket, list, m_pStatusControl);
}

// The selector travels as the four bytes it occupies in memory.
void CMasterAuthenticationServerAddressCache::FetchFromDirectory(std::vector<common::CIPAddrPort>& list) {
    FetchKind(eServerKindMasterAuthentication, list, m_pStatusControl, &m_uSelector, sizeof m_uSelector);
    // If the plain kind yields no usable endpoint, the one-server kind is asked instead, and
    // exactly one usable endpoint is required.
    if (!list.empty()) return;
    std::vector<common::CIPAddrPort> one;
    FetchKind(eServerKindOneMasterAuthentication, one, m_pStatusControl, &m_uSelector, sizeof m_uSelector);
    if (one.size() != 1) throw CFailedToFindMasterAuthenticationServerException();
    list.push_back(one.front());
}

std::string CMasterAuthenticationServerAddressCache::GetName() const {
    // The selector makes each list and timestamp a separate registry value, for example selector 5
    // gives "MasterAuthenticationServerIPAddrPort_5".
    return "MasterAuthenticationServerIPAddrPort_" + std::to_string(m_uSelector);
}

void CSlaveAuthenticationServerAddressCache::FetchFromDirectory(std::vector<common::CIPAddrPort>& list) {
    FetchKind(eServerKindSlaveAuthentication, list, m_pStatusControl, &m_uSelector, sizeof m_uSelector);
}

std::string CSlaveAuthenticationServerAddressCache::GetName() const {
    return "SlaveAuthenticationServerIPAddrPort_" + std::to_string(m_uSelector);
}

// ---------------------------------------------------------------------------

namespace {

std::mutex& InstancesLock() {
    static std::mutex s_Lock;
    return s_Lock;
}
std::map<uint32_t, std::unique_ptr<CMasterAuthenticationServerAddressCache>>& MasterCaches() {
    static std::map<uint32_t, std::unique_ptr<CMasterAuthenticationServerAddressCache>> s_Caches;
    return s_Caches;
}
std::map<uint32_t, std::unique_ptr<CSlaveAuthenticationServerAddressCache>>& SlaveCaches() {
    static std::map<uint32_t, std::unique_ptr<CSlaveAuthenticationServerAddressCache>> s_Caches;
    return s_Caches;
}

template <typename TCache, typename TMap>
TCache& CacheForSelector(TMap& caches, uint32_t uSelector) {
    std::lock_guard<std::mutex> guard(InstancesLock());
    std::unique_ptr<TCache>& p = caches[uSelector];
    if (!p) p = std::make_unique<TCache>(uSelector);
    return *p;
}

}  // namespace

CConfigServerIPAddressCache& GetConfigServerIPAddressCache() {
    static CConfigServerIPAddressCache s_Cache;
    return s_Cache;
}

CCSDSIPAddressCache& GetCSDSIPAddressCache() {
    static CCSDSIPAddressCache s_Cache;
    return s_Cache;
}

CVTSIPAddressCache& GetVTSIPAddressCache() {
    static CVTSIPAddressCache s_Cache;
    return s_Cache;
}

CMasterAuthenticationServerAddressCache& GetMasterAuthenticationServerAddressCache(uint32_t uSelector) {
    return CacheForSelector<CMasterAuthenticationServerAddressCache>(MasterCaches(), uSelector);
}

CSlaveAuthenticationServerAddressCache& GetSlaveAuthenticationServerAddressCache(uint32_t uSelector) {
    return CacheForSelector<CSlaveAuthenticationServerAddressCache>(SlaveCaches(), uSelector);
}

void UnloadAllServerAddressCaches() {
    GetConfigServerIPAddressCache().Unload();
    GetCSDSIPAddressCache().Unload();
    GetVTSIPAddressCache().Unload();
    // InstancesLock is held while unloading, so no selector cache is added mid-walk.
    std::lock_guard<std::mutex> guard(InstancesLock());
    for (auto& entry : MasterCaches()) entry.second->Unload();
    for (auto& entry : SlaveCaches()) entry.second->Unload();
}

// ---------------------------------------------------------------------------

CServerAddressCacheLock::CServerAddressCacheLock(IServerAddressCache& cache,
                                                 common::CCommandStatusControl* pStatusControl)
    : m_Cache(cache) {
    // If Lock throws, the constructor throws and no Release or Unlock runs.
    m_Cache.Lock();
    m_Cache.SetStatusControl(pStatusControl);
}

// Release runs once; the status control is cleared before Unlock so the cache keeps no pointer
// past the call.
void CServerAddressCacheLock::Release() {
    if (!m_bHeld) return;
    m_bHeld = false;
    m_Cache.SetStatusControl(nullptr);
    m_Cache.Unlock();
}

CServerAddressCacheLock::~CServerAddressCacheLock() {
    try {
        // Errors from saving are swallowed here; callers that need them call Release themselves.
        Release();
    } catch (...) {
    }
}

// Tries the current server, popping each one that fails, until one connects or the list is empty.
// Without bAllowRefresh an invalid socket is returned; otherwise the directory is asked once and
// only the new current server is tried.
common::CSocket ConnectThroughAddressCache(IServerAddressCache& cache, common::CCommandStatusControl* pStatusControl,
                                           const ConnectFunction& connect, const char* pszNoServerMessage,
                                           common::CIPAddrPort* pConnected, bool bAllowRefresh, bool* pbRefreshed) {
    if (pbRefreshed) *pbRefreshed = false;
    CServerAddressCacheLock lock(cache, pStatusControl);
    common::CSocket socket;
    common::CIPAddrPort endpoint = cache.GetCurrent();
    while (!endpoint.IsNone()) {
        try {
            socket = connect(endpoint);
            break;
        } catch (...) {
            // An abort is passed on without marking the server bad.
            if (pStatusControl && pStatusControl->IsAbortRequested()) throw;
            cache.MarkCurrentBad();
        }
        endpoint = cache.GetCurrent();
    }
    if (!socket.IsValid()) {
        if (!bAllowRefresh) {
            lock.Release();
            return common::CSocket();
        }
        if (pbRefreshed) *pbRefreshed = true;
        cache.Refresh();
        endpoint = cache.GetCurrent();
        if (endpoint.IsNone()) throw common::CRuntimeError(std::string(pszNoServerMessage));
        // A failure here propagates without marking this server bad; the lock's destructor still
        // saves the refreshed list.
        socket = connect(endpoint);
    }
    // Releasing explicitly lets a save failure reach the caller, and pConnected is set only on
    // success.
    lock.Release();
    if (pConnected) *pConnected = endpoint;
    return socket;
}

// Taking the lock loads the cache first if needed, and Release saves the shortened list.
void MarkCurrentServerBad(IServerAddressCache& cache) {
    CServerAddressCacheLock lock(cache, nullptr);
    cache.MarkCurrentBad();
    lock.Release();
}

// ---------------------------------------------------------------------------

namespace {

// A value of zero means the address is not known in memory.
struct CClientAddresses {
    std::mutex lock;
    uint32_t u32External = 0;
    uint32_t u32Local = 0;
};
CClientAddresses& ClientAddresses() {
    static CClientAddresses s_Addresses;
    return s_Addresses;
}

uint32_t ReadClientAddress(uint32_t CClientAddresses::*pMember, const char* valueName) {
    CClientAddresses& addresses = ClientAddresses();
    {
        std::lock_guard<std::mutex> guard(addresses.lock);
        // A zero in memory falls through to the registry; what is read there is not kept in
        // memory, so each call reads the registry until SetClientIPAddresses runs.
        if (addresses.*pMember != 0) return addresses.*pMember;
    }
    std::shared_ptr<common::IRegistry> registry = GetDiscoveryRegistry();
    if (!registry->ValueExists("", valueName)) return 0;
    return registry->ReadNumberValue("", valueName);
}

}  // namespace

void SetClientIPAddresses(uint32_t u32External, uint32_t u32Local) {
    CClientAddresses& addresses = ClientAddresses();
    std::lock_guard<std::mutex> guard(addresses.lock);
    // An unchanged pair skips the registry writes; the writes happen while the lock is held.
    if (addresses.u32External == u32External && addresses.u32Local == u32Local) return;
    addresses.u32External = u32External;
    addresses.u32Local = u32Local;
    std::shared_ptr<common::IRegistry> registry = GetDiscoveryRegistry();
    registry->SetNumberValue("", cszClientLocalIPAddressValue, u32Local);
    registry->SetNumberValue("", cszClientExternalIPAddressValue, u32External);
}

uint32_t GetClientExternalIPAddress() {
    return ReadClientAddress(&CClientAddresses::u32External, cszClientExternalIPAddressValue);
}

uint32_t GetClientLocalIPAddress() {
    return ReadClientAddress(&CClientAddresses::u32Local, cszClientLocalIPAddressValue);
}

}  // namespace Varn
