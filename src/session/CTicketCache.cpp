/*
 * Keeps, for one user, a list of content tickets per application: loaded lazily from an encrypted
 * registry value, handed out front first, and refilled from configuration or the server directory
 * when it runs empty. CTicketCache::CImpl holds these lists in m_Apps behind a recursive mutex,
 * together with back-off state per (application, version) pair that spaces refills apart. Callers
 * take LockApplication, a named lock, around their use of one application; the CAppLock it returns
 * clears the refresh mark and saves the list when destroyed. A process-wide map links key text to
 * caches, and EnsureLocalLogin builds and registers a cache with locally made tickets.
 */
#include "session/CTicketCache.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "blob/CMultiFieldBlob.h"
#include "blob/IRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "config/MachineEncryption.h"
#include "config/OfflineState.h"
#include "session/ContentServerExceptions.h"
#include "session/TicketFailures.h"
#include "core/DebugAssert.h"
#include "discovery/CellSelection.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/ServerAddressCache.h"
#include "platform/NamedLock.h"

namespace Varn {

namespace {

constexpr const char* cszSource = "TicketCache";
constexpr int64_t ci64MicrosecondsPerSecond = 1000000;

// Guards the replaceable cipher; CurrentStoreCipher copies it under this lock, so Load and Save
// keep a stable copy even if SetTicketStoreCipher swaps the cipher meanwhile.
std::mutex& StoreCipherLock() {
    static std::mutex s_Lock;
    return s_Lock;
}
// Stored lists are sealed with the machine passphrase, so that tickets copied
// to another computer (or another user's account) are useless there.
CTicketStoreCipher MachineStoreCipher() {
    CTicketStoreCipher cipher;
    // Both lambdas pass through std::string, so the sealed list can be stored as a registry string
    // value.
    cipher.m_Encrypt = [](const std::vector<uint8_t>& bytes) {
        std::string hex;
        common::EncryptWithMachinePassphrase(bytes.data(), bytes.size(), hex);
        return hex;
    };
    cipher.m_Decrypt = [](const std::string& hex) {
        std::string bytes;
        common::DecryptWithMachinePassphrase(hex.data(), hex.size(), bytes);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    return cipher;
}
CTicketStoreCipher& StoreCipher() {
    // Set up on first use with the machine cipher, so no other static needs to be initialised
    // before it.
    static CTicketStoreCipher s_Cipher = MachineStoreCipher();
    return s_Cipher;
}
CTicketStoreCipher CurrentStoreCipher() {
    std::lock_guard<std::mutex> guard(StoreCipherLock());
    return StoreCipher();
}

// The decimal ids of a list separated by commas, blanks, tabs or semicolons;
// anything that is not a number is passed over.
std::vector<uint32_t> ParseServerIds(const std::string& text) {
    std::vector<uint32_t> ids;
    size_t uPos = 0;
    while (uPos < text.size()) {
        size_t uEnd = text.find_first_of(", \t;", uPos);
        if (uEnd == std::string::npos) uEnd = text.size();
        const std::string token = text.substr(uPos, uEnd - uPos);
        char* pEnd = nullptr;
        // Example: "12, x;7" splits into "12", "", "x" and "7"; the empty token and "x" (strtoul
        // stops before its end) are skipped, giving {12, 7}.
        const unsigned long ul = token.empty() ? 0 : std::strtoul(token.c_str(), &pEnd, 10);
        if (!token.empty() && pEnd != nullptr && *pEnd == '\0' && ul <= UINT32_MAX)
            ids.push_back(static_cast<uint32_t>(ul));
        uPos = uEnd + 1;
    }
    return ids;
}

// Each user has their own key, with one value per application named by its decimal id.
std::string StoreKeyPath(const std::string& user) {
    return std::string("_Users\\") + user + "\\" + cszContentTicketsKey;
}

// Tickets go into fields numbered 0, 1, 2 and so on in list order, so ParseList can restore that
// order by looking up each number.
std::vector<uint8_t> SerializeList(const std::vector<CClientContentTicket>& tickets) {
    common::CMultiFieldBlob blob;
    for (uint32_t u = 0; u < tickets.size(); ++u) {
        const std::vector<uint8_t> image = tickets[u].Serialize();
        blob.AddOrUpdateField(u, image.data(), static_cast<uint32_t>(image.size()));
    }
    return blob.GetSerializedImageCopy();
}

// Fields are looked up by number: the blob's own order of numeric names is
// not the numeric order.
std::vector<CClientContentTicket> ParseList(const std::vector<uint8_t>& image) {
    common::CMultiFieldBlob blob(common::CMultiFieldBlob::eCopyOnWrite, image.data(),
                                 static_cast<uint32_t>(image.size()));
    std::vector<CClientContentTicket> tickets;
    const uint32_t uCount = blob.GetNumFields();
    for (uint32_t u = 0; u < uCount; ++u) {
        uint32_t uLength = 0;
        const uint8_t* p = blob.FindField(u, &uLength);
        // The exception is caught by Load, which then drops the stored value.
        if (p == nullptr) throw common::CRuntimeError("stored ticket list has a gap at %u", u);
        // Each ticket's constructor validates its fields, so a single bad ticket makes the whole
        // list unreadable.
        tickets.emplace_back(p, uLength);
    }
    return tickets;
}

}  // namespace

// ---------------------------------------------------------------------------

struct CAppData {
    // The front ticket is the one handed out; expired or dropped tickets are erased from the
    // front.
    std::vector<CClientContentTicket> m_Tickets;
    // Set before Load runs, so an absent or unreadable store is not read again on later accesses.
    bool m_bLoaded = false;
    // Set by every change; Save writes only when it is set and clears it afterwards.
    bool m_bModified = false;
    // Set when GetContentTicket refills the list and cleared by the CAppLock destructor; while it
    // is set, an emptied list throws instead of refilling again, so one lock hold triggers at most
    // one refill.
    bool m_bRefreshMark = false;
};

class CTicketCache::CImpl {
public:
    CImpl(std::string user, std::vector<uint8_t> authTicket, std::vector<uint8_t> tgt)
        : m_User(std::move(user)), m_AuthTicket(std::move(authTicket)), m_rcpTGT(std::move(tgt)) {}

    // Copies the injected clock under the lock and calls it after releasing the lock; without one,
    // server time is used.
    int64_t Now() const {
        Clock clock;
        {
            std::lock_guard<std::recursive_mutex> guard(m_Lock);
            clock = m_Clock;
        }
        return clock ? clock() : GetServerTime().GetMicroseconds();
    }
    uint32_t NextRandom() const {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        // Falls back to std::rand when no generator has been injected.
        return m_Random ? m_Random() : static_cast<uint32_t>(std::rand());
    }

    // The application's data, read from the store on first use. Caller
    // holds m_Lock.
    CAppData& App(uint32_t uAppId) {
        // operator[] creates an empty entry on first use, so every id asked for gets an entry,
        // even one with no stored list.
        CAppData& app = m_Apps[uAppId];
        if (!app.m_bLoaded) {
            app.m_bLoaded = true;
            Load(uAppId, app);
        }
        return app;
    }

    void Load(uint32_t uAppId, CAppData& app);
    void Save(uint32_t uAppId, CAppData& app);
    std::vector<CClientContentTicket> Refill(uint32_t uAppId, uint32_t uVersion, int64_t i64NowUs);

    std::string m_User;
    std::vector<uint8_t> m_AuthTicket;
    std::vector<uint8_t> m_rcpTGT;
    mutable std::recursive_mutex m_Lock;
    std::map<uint32_t, CAppData> m_Apps;
    std::map<std::pair<uint32_t, uint32_t>, CBackOff> m_BackOff;
    Clock m_Clock;
    Random m_Random;
};

void CTicketCache::CImpl::Load(uint32_t uAppId, CAppData& app) {
    const CTicketStoreCipher cipher = CurrentStoreCipher();
    // With no decrypt function, or no stored value, the list simply starts empty.
    if (!cipher.m_Decrypt) return;
    std::shared_ptr<common::IRegistry> pRegistry = GetDiscoveryRegistry();
    const std::string keyPath = StoreKeyPath(m_User);
    const std::string name = std::to_string(uAppId);
    if (!pRegistry->ValueExists(keyPath, name)) return;
    try {
        app.m_Tickets = ParseList(cipher.m_Decrypt(pRegistry->GetStringValue(keyPath, name)));
    } catch (const std::exception&) {
        // Written on another machine, or damaged: start afresh.
        common::ReportSilentAssertion("SilentAssertion", "stored content tickets unreadable, dropped", "TicketCache",
                                      cszSource, __LINE__);
        app.m_Tickets.clear();
        pRegistry->DeleteValueNoThrow(keyPath, name);
    }
}

void CTicketCache::CImpl::Save(uint32_t uAppId, CAppData& app) {
    // An empty list deletes the value instead of storing an empty one. m_bModified is cleared only
    // after the write succeeds, so a throwing registry call leaves it set for a later Save.
    if (!app.m_bModified) return;
    const CTicketStoreCipher cipher = CurrentStoreCipher();
    if (!cipher.m_Encrypt) return;
    std::shared_ptr<common::IRegistry> pRegistry = GetDiscoveryRegistry();
    const std::string keyPath = StoreKeyPath(m_User);
    const std::string name = std::to_string(uAppId);
    if (app.m_Tickets.empty()) {
        pRegistry->DeleteValueNoThrow(keyPath, name);
    } else {
        pRegistry->CreateKey(keyPath);
        pRegistry->SetStringValue(keyPath, name, cipher.m_Encrypt(SerializeList(app.m_Tickets)));
    }
    app.m_bModified = false;
}

// Every ticket made here is valid from i64NowUs for ci64ContentTicketLifetimeUs and carries no
// public address; configured addresses get cuLocalContentServerId, directory servers their own id.
std::vector<CClientContentTicket> CTicketCache::CImpl::Refill(uint32_t uAppId, uint32_t uVersion, int64_t i64NowUs) {
    // The ticket-granting ticket comes from the login; the local login always
    // provides one.
    KORVO_CHECK(!m_rcpTGT.empty(), cszSource, __LINE__);
    std::shared_ptr<common::CMainConfigDatabase> pConfig = common::GetMainConfigDatabase();
    const int64_t i64ValidUntilUs = i64NowUs + ci64ContentTicketLifetimeUs;
    const common::CIPAddrPort noAddress;
    std::vector<CClientContentTicket> tickets;

    uint32_t uSpecifiedServerId = cuAnyContentServerId;
    // When the per-application key is absent, cuAnyContentServerId is passed to the directory
    // lookup instead.
    if (!pConfig->GetUnsignedNumber(cszSpecifiedContentServerIdForAppIdKey + std::to_string(uAppId),
                                    &uSpecifiedServerId))
        uSpecifiedServerId = cuAnyContentServerId;

    std::string text;
    if (pConfig->GetString(cszSdkContentServerAdrsKey, &text)) {
        // Configured servers stand alone: no directory is asked.
        std::vector<common::CIPAddrPort> endpoints;
        common::ParseIPAddrPortList(text, common::cu32NoIPAddr, cu16DefaultContentServerPort, endpoints);
        for (const common::CIPAddrPort& e : endpoints)
            tickets.emplace_back(uAppId, CClientContentTicket::cuLocalContentServerId, e, noAddress, i64NowUs,
                                 i64ValidUntilUs);
    } else {
        uint32_t uMaxServers = cuMaxContentServersAsked;
        std::vector<uint32_t> preferred;
        if (pConfig->GetString(cszPreferredContentServerIDsKey, &text)) {
            // A preferred-server list raises the number of servers asked for from the directory.
            uMaxServers = cuMaxContentServersAskedWithPreferred;
            preferred = ParseServerIds(text);
        }
        const uint32_t uCellId = GetCellId(ci64CellIdMaxAgeUs, nullptr);
        std::vector<CContentServerRecord> records;
        GetContentServersForAppVersion(noAddress, records, uMaxServers, uCellId, uAppId, uVersion,
                                       uSpecifiedServerId, nullptr);
        // Preferred servers first, in the order the configuration lists them.
        auto rank = [&preferred](const CContentServerRecord& r) {
            // A server not in the list ranks at preferred.size(), after every listed one, and
            // stable_sort keeps the directory's order among equal ranks. Example: preferred {7, 3}
            // and records 5, 3, 7 become 7, 3, 5.
            return std::find(preferred.begin(), preferred.end(), r.m_uContentServerId) - preferred.begin();
        };
        std::stable_sort(records.begin(), records.end(),
                         [&rank](const CContentServerRecord& a, const CContentServerRecord& b) { return rank(a) < rank(b); });
        for (const CContentServerRecord& r : records)
            tickets.emplace_back(uAppId, r.m_uContentServerId, r.m_Endpoint, noAddress, i64NowUs, i64ValidUntilUs);
    }
    // The cap is applied after sorting, so preferred servers are the ones kept.
    if (tickets.size() > cuMaxContentTickets) tickets.resize(cuMaxContentTickets);
    return tickets;
}

// ---------------------------------------------------------------------------

class CTicketCache::CAppLock::CImpl {
public:
    CImpl(CTicketCache::CImpl& cache, uint32_t uAppId, std::unique_ptr<platform::CNamedLock> pLock)
        : m_Cache(cache), m_uAppId(uAppId), m_pLock(std::move(pLock)) {}
    CTicketCache::CImpl& m_Cache;
    uint32_t m_uAppId;
    std::unique_ptr<platform::CNamedLock> m_pLock;
};

CTicketCache::CAppLock::CAppLock(std::unique_ptr<CImpl> pImpl) : m_pImpl(std::move(pImpl)) {}

// The named lock is released even if loading or saving throws, because the catch takes any
// std::exception before Unlock.
CTicketCache::CAppLock::~CAppLock() {
    CTicketCache::CImpl& cache = m_pImpl->m_Cache;
    try {
        std::lock_guard<std::recursive_mutex> guard(cache.m_Lock);
        CAppData& app = cache.App(m_pImpl->m_uAppId);
        app.m_bRefreshMark = false;
        cache.Save(m_pImpl->m_uAppId, app);
    } catch (const std::exception& e) {
        // The list stays in memory and is written with the next change.
        common::ReportSilentAssertion("SilentAssertion", e.what(), "TicketCache", cszSource, __LINE__);
    }
    m_pImpl->m_pLock->Unlock();
}

// ---------------------------------------------------------------------------

CTicketCache::CTicketCache(std::string user, std::vector<uint8_t> authTicket, std::vector<uint8_t> tgt)
    : m_pImpl(std::make_unique<CImpl>(std::move(user), std::move(authTicket), std::move(tgt))) {}

CTicketCache::~CTicketCache() = default;

const std::string& CTicketCache::GetUser() const noexcept { return m_pImpl->m_User; }

const std::vector<uint8_t>& CTicketCache::GetAuthenticationTicket() const noexcept { return m_pImpl->m_AuthTicket; }

// Returns 0 when the version field is absent.
uint16_t CTicketCache::GetAuthenticationTicketVersion() const {
    const std::vector<uint8_t>& ticket = m_pImpl->m_AuthTicket;
    common::CMultiFieldBlob blob(common::CMultiFieldBlob::eCopyOnWrite, ticket.data(),
                                 static_cast<uint32_t>(ticket.size()));
    uint16_t u16Version = 0;
    return blob.GetFieldAsU16(cuAuthTicketFieldVersion, &u16Version) ? u16Version : 0;
}

bool CTicketCache::IsTicketValid() const {
    const std::vector<uint8_t>& ticket = m_pImpl->m_AuthTicket;
    common::CMultiFieldBlob blob(common::CMultiFieldBlob::eCopyOnWrite, ticket.data(),
                                 static_cast<uint32_t>(ticket.size()));
    uint64_t u64ValidUntil = 0;
    // A ticket without a valid-until field never expires; otherwise it is valid while that time is
    // later than Now().
    if (!blob.GetFieldAsU64(cuAuthTicketFieldValidUntil, &u64ValidUntil)) return true;
    return static_cast<int64_t>(u64ValidUntil) > m_pImpl->Now();
}

std::unique_ptr<CTicketCache::CAppLock> CTicketCache::LockApplication(uint32_t uAppId) {
    // The lock name carries the application id, so holders of different applications do not wait
    // on one another.
    auto pLock = std::make_unique<platform::CNamedLock>(cszTicketCacheAppLockPrefix + std::to_string(uAppId));
    if (!pLock->Valid()) throw common::CRuntimeError("Failed to create ticket cache mutex for app %u", uAppId);
    // No time limit: the longest wait the lock offers, again and again. A
    // failure other than running out of time is noted and the caller goes on.
    while (!pLock->Lock(UINT32_MAX)) {
        if (!pLock->Valid()) {
            common::DebugAssert("(WaitForSingleObject( AppData.m_hMutex, 0xFFFFFFFF )) == (((((DWORD )0x00000000L) ) + 0 ))",
                                cszSource, __LINE__);
            break;
        }
    }
    // The CAppLock holds a reference to this cache's implementation, so it must be destroyed
    // before the cache.
    return std::make_unique<CAppLock>(std::make_unique<CAppLock::CImpl>(*m_pImpl, uAppId, std::move(pLock)));
}

// With no server given, the front ticket is dropped; otherwise the first ticket with that address
// word and port. The list is marked modified even when nothing was erased.
void CTicketCache::DropContentTicket(uint32_t uAppId, const common::CIPAddrPort* pServer, bool bMustExist) {
    std::lock_guard<std::recursive_mutex> guard(m_pImpl->m_Lock);
    CAppData& app = m_pImpl->App(uAppId);
    if (pServer == nullptr) {
        if (!app.m_Tickets.empty()) app.m_Tickets.erase(app.m_Tickets.begin());
    } else {
        auto it = std::find_if(app.m_Tickets.begin(), app.m_Tickets.end(),
                               [pServer](const CClientContentTicket& t) { return t.NamesServer(*pServer); });
        if (it != app.m_Tickets.end()) {
            app.m_Tickets.erase(it);
        } else if (bMustExist) {
            throw common::CRuntimeError(cszCannotFindContentTicket, common::cStaticText);
        }
    }
    app.m_bModified = true;
}

// Loops until the front ticket is unexpired: expired tickets are erased one at a time, and an
// empty list leads to at most one refill, gated by the back-off.
CClientContentTicket CTicketCache::GetContentTicket(uint32_t uAppId, uint32_t uVersion) {
    std::unique_lock<std::recursive_mutex> guard(m_pImpl->m_Lock);
    for (;;) {
        CAppData& app = m_pImpl->App(uAppId);
        const int64_t i64NowUs = m_pImpl->Now();
        if (app.m_Tickets.empty()) {
            CBackOff& backOff = m_pImpl->m_BackOff[{uAppId, uVersion}];
            if (i64NowUs < backOff.m_i64EarliestRefillUs || app.m_bRefreshMark)
                throw CNoContentServerAvailableException();
            // Attempts restart from zero when the last allowed refill time is older than
            // ci64RefillResetUs; otherwise they grow up to cuMaxRefillAttempts.
            if (backOff.m_i64EarliestRefillUs < i64NowUs - ci64RefillResetUs) backOff.m_uAttempts = 0;
            if (backOff.m_uAttempts < cuMaxRefillAttempts) ++backOff.m_uAttempts;
            // Example with a spacing base of 10 seconds: a first attempt with random 7 waits (7 %
            // 10 + 10) * 1 = 17 s, and a third attempt with random 4 waits (4 + 10) * 3 = 42 s.
            const int64_t i64Seconds =
                int64_t(m_pImpl->NextRandom() % cuRefillSpacingBaseSeconds + cuRefillSpacingBaseSeconds) *
                backOff.m_uAttempts;
            // The earliest time is advanced before the refill, so a refill that fails or finds
            // nothing still delays the next one.
            backOff.m_i64EarliestRefillUs = i64NowUs + i64Seconds * ci64MicrosecondsPerSecond;

            // The directory may take long; other applications' lists stay
            // usable meanwhile (this application is held by its own lock).
            guard.unlock();
            std::vector<CClientContentTicket> fresh = m_pImpl->Refill(uAppId, uVersion, i64NowUs);
            guard.lock();
            // An empty result throws with the list and refresh mark unchanged, while the back-off
            // has already moved on.
            if (fresh.empty())
                throw CNoContentServerAvailableException("No CS online with App " + std::to_string(uAppId) + " Ver " +
                                                         std::to_string(uVersion));
            CAppData& refilled = m_pImpl->App(uAppId);
            // The fresh list replaces whatever the list held while the lock was released.
            refilled.m_Tickets = std::move(fresh);
            refilled.m_bModified = true;
            refilled.m_bRefreshMark = true;
            continue;
        }
        // Only the front ticket's expiry is checked; a ticket counts as expired once now reaches
        // its valid-until time.
        if (app.m_Tickets.front().GetValidUntilUs() <= i64NowUs) {
            app.m_Tickets.erase(app.m_Tickets.begin());
            app.m_bModified = true;
            continue;
        }
        // Returns a copy, so the caller's ticket is unaffected by later changes to the list.
        return app.m_Tickets.front();
    }
}

std::vector<CClientContentTicket> CTicketCache::GetContentTickets(uint32_t uAppId) {
    std::lock_guard<std::recursive_mutex> guard(m_pImpl->m_Lock);
    return m_pImpl->App(uAppId).m_Tickets;
}

void CTicketCache::SetContentTickets(uint32_t uAppId, std::vector<CClientContentTicket> tickets) {
    std::lock_guard<std::recursive_mutex> guard(m_pImpl->m_Lock);
    CAppData& app = m_pImpl->App(uAppId);
    app.m_Tickets = std::move(tickets);
    app.m_bModified = true;
}

bool CTicketCache::GetBackOff(uint32_t uAppId, uint32_t uVersion, CBackOff* pOut) const {
    std::lock_guard<std::recursive_mutex> guard(m_pImpl->m_Lock);
    auto it = m_pImpl->m_BackOff.find({uAppId, uVersion});
    if (it == m_pImpl->m_BackOff.end()) return false;
    *pOut = it->second;
    return true;
}

void CTicketCache::SaveChangedLists() {
    std::lock_guard<std::recursive_mutex> guard(m_pImpl->m_Lock);
    // Loaded applications whose lists are unchanged are skipped inside Save.
    for (auto& [uAppId, app] : m_pImpl->m_Apps) m_pImpl->Save(uAppId, app);
}

void CTicketCache::SetClock(Clock clock) {
    std::lock_guard<std::recursive_mutex> guard(m_pImpl->m_Lock);
    m_pImpl->m_Clock = std::move(clock);
}

void CTicketCache::SetRandom(Random random) {
    std::lock_guard<std::recursive_mutex> guard(m_pImpl->m_Lock);
    m_pImpl->m_Random = std::move(random);
}

// ---------------------------------------------------------------------------

namespace {

std::mutex& RegistryLock() {
    static std::mutex s_Lock;
    return s_Lock;
}
std::map<std::string, std::shared_ptr<CTicketCache>>& Registry() {
    static std::map<std::string, std::shared_ptr<CTicketCache>> s_Caches;
    return s_Caches;
}

}  // namespace

std::shared_ptr<CTicketCache> GetTicketCache(const std::string& authTicketText) {
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        auto it = Registry().find(authTicketText);
        // Lookups use the exact key text; an unknown key ends in ThrowNotLoggedIn.
        if (it != Registry().end()) return it->second;
    }
    ThrowNotLoggedIn();
}

void RegisterTicketCache(const std::string& authTicketText, std::shared_ptr<CTicketCache> pCache) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry()[authTicketText] = std::move(pCache);
}

void UnregisterTicketCache(const std::string& authTicketText) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry().erase(authTicketText);
}

bool IsTicketCacheRegistered(const std::string& authTicketText) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    return Registry().count(authTicketText) != 0;
}

std::vector<uint8_t> MakeLocalAuthenticationTicket(const std::string& user, uint16_t u16Version,
                                                   int64_t i64ValidUntilUs) {
    // The blob holds version, user and valid-until fields; the valid-until field is what
    // IsTicketValid reads.
    common::CMultiFieldBlob blob;
    blob.AddOrUpdateFieldU16(cuAuthTicketFieldVersion, u16Version);
    blob.AddOrUpdateFieldString(cuAuthTicketFieldUser, user);
    blob.AddOrUpdateFieldU64(cuAuthTicketFieldValidUntil, static_cast<uint64_t>(i64ValidUntilUs));
    return blob.GetSerializedImageCopy();
}

std::shared_ptr<CTicketCache> EnsureLocalLogin(const std::string& user) {
    static std::mutex s_LoginLock;
    // Serialises whole logins, so two threads cannot both build a cache for the same user; the
    // registry lock is held only for the lookup.
    std::lock_guard<std::mutex> login(s_LoginLock);
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        auto it = Registry().find(user);
        // A registered cache is reused only while its authentication ticket is valid; otherwise a
        // new one replaces it under the user's name.
        if (it != Registry().end() && it->second->IsTicketValid()) return it->second;
    }
    // Uses server time directly rather than any clock injected into an existing cache.
    const int64_t i64NowUs = GetServerTime().GetMicroseconds();
    std::vector<uint8_t> authTicket =
        MakeLocalAuthenticationTicket(user, cu16LocalAuthTicketVersion, i64NowUs + ci64LocalLoginLifetimeUs);
    // The stand-in ticket-granting ticket: the user's name under a marker
    // that says it was made here.
    common::CMultiFieldBlob tgt;
    tgt.AddOrUpdateFieldString("LocalTicketGrantingTicket", user);
    auto pCache = std::make_shared<CTicketCache>(user, std::move(authTicket), tgt.GetSerializedImageCopy());
    RegisterTicketCache(user, pCache);
    return pCache;
}

CTicketStoreCipher SetTicketStoreCipher(CTicketStoreCipher cipher) {
    std::lock_guard<std::mutex> guard(StoreCipherLock());
    // Returns the previous cipher so a caller can restore it; Load and Save pick up the new one on
    // their next call.
    return std::exchange(StoreCipher(), std::move(cipher));
}

}  // namespace Varn
