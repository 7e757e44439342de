// The content tickets of one logged-in user, and the choice of content
// servers from them.
//
// Per application the cache keeps its content tickets in the order they are
// to be tried; a session takes the first, connects to the server it names
// and drops it when that server fails. When an application has none left the
// cache refills the list (GetContentTicket):
//   - "SdkContentServerAdrs" (configuration): when set, a ticket is made
//     locally for each listed endpoint (default port 27030), and the
//     content-server directory is not asked;
//   - otherwise a content-server directory is asked for up to 10 servers of
//     the client's cell holding the application version (30 when
//     "PreferredContentServerIDs" lists preferred server ids, which then
//     come first in the order listed, the others after them in reply order),
//     naming "SpecifiedContentServerIdForAppId<app id>" when that is set;
//   - at most 10 tickets are kept, each valid for 7 days.
// Refills of one (application, version) are spaced: each attempt moves the
// earliest next one (30 + r mod 30) * n seconds ahead, n the attempt count
// (at most 10), reset to 1 when the earliest time lies more than 300 s in
// the past. An application whose list was refilled during the current hold
// of its lock is not refilled again before the lock is released.
//
// Per application a named lock ("TicketCacheAppMutex_" + decimal app id)
// serialises the choice of a server between the threads and processes of the
// user; it waits without a time limit, and the operating system releases it
// when its holder dies.
//
// Persistence: the lists are kept in the client registry (the discovery
// registry, see discovery/ServerAddressCache.h) under
//   _Users\<user>\ContentTickets   string value "<app id>": the list,
//                                  encrypted with the machine passphrase
// The list is a blob whose fields 0, 1, ... (u32 names) hold the tickets in
// order. A list is read when the application is first used and written when
// it changed, as the application's lock is released. A stored list that
// cannot be decrypted or parsed is reported, deleted and refilled.
//
// Thread-safety: a registry of caches per user under one process-wide lock;
// each cache guards its maps with its own lock. Failures:
// CNoContentServerAvailableException, common::CRuntimeError "Cannot find
// content ticket" and "Failed to create ticket cache mutex for app <id>",
// the not-logged-in exception of GetTicketCache, and the configuration,
// registry and directory failures of a refill.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/CClientContentTicket.h"
#include "net/CIPAddrPort.h"

namespace Varn {

inline constexpr const char* cszSdkContentServerAdrsKey = "SdkContentServerAdrs";
inline constexpr const char* cszPreferredContentServerIDsKey = "PreferredContentServerIDs";
inline constexpr const char* cszSpecifiedContentServerIdForAppIdKey = "SpecifiedContentServerIdForAppId";
inline constexpr const char* cszTicketCacheAppLockPrefix = "TicketCacheAppMutex_";
inline constexpr const char* cszCannotFindContentTicket = "Cannot find content ticket";
// Registry: key below "_Users\<user>".
inline constexpr const char* cszContentTicketsKey = "ContentTickets";

inline constexpr uint16_t cu16DefaultContentServerPort = 27030;
inline constexpr uint32_t cuMaxContentTickets = 10;
inline constexpr uint32_t cuMaxContentServersAsked = 10;
inline constexpr uint32_t cuMaxContentServersAskedWithPreferred = 30;
inline constexpr int64_t ci64ContentTicketLifetimeUs = 604800000000ll;  // 7 days
inline constexpr uint32_t cuMaxRefillAttempts = 10;
inline constexpr int64_t ci64RefillResetUs = 300000000ll;  // 300 s
inline constexpr uint32_t cuRefillSpacingBaseSeconds = 30;

class CTicketCache {
public:
    // Current time in microseconds of the time library; random numbers.
    using Clock = std::function<int64_t()>;
    using Random = std::function<uint32_t()>;

    // The spacing of refills of one (application, version).
    struct CBackOff {
        int64_t m_i64EarliestRefillUs = 0;
        uint32_t m_uAttempts = 0;
    };

    // Holds an application's lock; releasing it writes changed lists and
    // clears the application's refill mark.
    class CAppLock {
    public:
        ~CAppLock();
        CAppLock(const CAppLock&) = delete;
        CAppLock& operator=(const CAppLock&) = delete;
        class CImpl;
        explicit CAppLock(std::unique_ptr<CImpl> pImpl);

    private:
        std::unique_ptr<CImpl> m_pImpl;
    };

    // user: the registry key of the user; authTicket: the serialized
    // authentication ticket (field 0: u16 version); tgt: the ticket-granting
    // ticket content tickets are made under.
    CTicketCache(std::string user, std::vector<uint8_t> authTicket, std::vector<uint8_t> tgt);
    virtual ~CTicketCache();
    CTicketCache(const CTicketCache&) = delete;
    CTicketCache& operator=(const CTicketCache&) = delete;

    const std::string& GetUser() const noexcept;
    const std::vector<uint8_t>& GetAuthenticationTicket() const noexcept;
    // The version number of the authentication ticket (its field 0); 0 when
    // the ticket has none.
    uint16_t GetAuthenticationTicketVersion() const;
    // False once the authentication ticket's validity has ended.
    bool IsTicketValid() const;

    // Waits without a time limit for the application's lock.
    std::unique_ptr<CAppLock> LockApplication(uint32_t uAppId);

    // Without a server: removes the first ticket (nothing when there is
    // none). With one: removes that server's ticket, or throws "Cannot find
    // content ticket" when bMustExist and there is none.
    void DropContentTicket(uint32_t uAppId, const common::CIPAddrPort* pServer, bool bMustExist = true);
    // The first valid ticket, refilling as described above.
    CClientContentTicket GetContentTicket(uint32_t uAppId, uint32_t uVersion);

    // The application's list as it stands (read from the store first).
    std::vector<CClientContentTicket> GetContentTickets(uint32_t uAppId);
    // Replaces the application's list (marks it changed).
    void SetContentTickets(uint32_t uAppId, std::vector<CClientContentTicket> tickets);
    bool GetBackOff(uint32_t uAppId, uint32_t uVersion, CBackOff* pOut) const;
    // Writes every changed list to the store.
    void SaveChangedLists();

    // Test seams: the time source (default: the server time) and the random
    // source of the refill spacing (default: the C runtime's rand).
    void SetClock(Clock clock);
    void SetRandom(Random random);

    class CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

// The cache registered for the user text, or the not-logged-in exception.
std::shared_ptr<CTicketCache> GetTicketCache(const std::string& authTicketText);
// Registers (replacing any) or removes the cache of a user text.
void RegisterTicketCache(const std::string& authTicketText, std::shared_ptr<CTicketCache> pCache);
void UnregisterTicketCache(const std::string& authTicketText);
bool IsTicketCacheRegistered(const std::string& authTicketText);

// Stands in for the login of the authentication client: when no cache is
// registered for the user text, registers one holding a locally made
// authentication ticket of version 1 (valid for 30 days) and a local
// ticket-granting ticket; a cache whose ticket has expired is replaced. The
// updater and the file-download object call it with "user" before they open
// sessions.
std::shared_ptr<CTicketCache> EnsureLocalLogin(const std::string& user);

// Field names of the locally made authentication ticket (u32 names, values
// little-endian): 0 version u16, 1 user text (zero-terminated), 2 valid
// until u64 microseconds of the time library.
inline constexpr uint32_t cuAuthTicketFieldVersion = 0;
inline constexpr uint32_t cuAuthTicketFieldUser = 1;
inline constexpr uint32_t cuAuthTicketFieldValidUntil = 2;
inline constexpr uint16_t cu16LocalAuthTicketVersion = 1;
inline constexpr int64_t ci64LocalLoginLifetimeUs = 30 * 86400000000ll;
std::vector<uint8_t> MakeLocalAuthenticationTicket(const std::string& user, uint16_t u16Version,
                                                   int64_t i64ValidUntilUs);

// How stored lists are sealed: encrypt to text, decrypt (throwing on text
// made elsewhere or altered). By default the machine passphrase seals them;
// a cipher without functions keeps lists in memory only.
struct CTicketStoreCipher {
    std::function<std::string(const std::vector<uint8_t>&)> m_Encrypt;
    std::function<std::vector<uint8_t>(const std::string&)> m_Decrypt;
};
// Installs the cipher and returns the previous one.
CTicketStoreCipher SetTicketStoreCipher(CTicketStoreCipher cipher);

}  // namespace Varn
