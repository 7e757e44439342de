/*
 * Caches the offline state and the client-server clock skew in process-wide variables, each
 * guarded by its own mutex, and persists both in the client registry. The first GetOfflineState
 * determines the state, with the configuration's forced mode ahead of the registry. The first skew
 * getter loads the skew from eight little-endian bytes. The setters update registry and memory
 * under their lock, and ResetOfflineStateForTests clears both caches.
 */
#include "config/OfflineState.h"

#include <mutex>
#include <string>

#include "blob/ClientRegistry.h"
#include "config/CMainConfigDatabase.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"

namespace Varn {

namespace {
constexpr const char* cszSourceName = "OfflineState.cpp";
// The top key of the registry.
const std::string cTopKey;

constexpr uint32_t cuSkewBytes = 8;
// A skew larger than the whole calendar range of BSL::CTime cannot come from
// a real measurement; refusing it keeps local time + skew from overflowing.
constexpr int64_t ciMaxSkewMicroseconds = 3700000 * BSL::CTime::ciMicrosecondsPerDay;

std::mutex s_OfflineLock;
// eInvalidState means "not yet determined"; while it holds, GetOfflineState consults the
// configuration and the registry.
uint32_t s_eCurrentState = eInvalidState;

std::mutex s_SkewLock;
int64_t s_iClockSkew = 0;
// Kept apart from s_iClockSkew because a loaded skew may well be 0.
bool s_bClockSkewLoaded = false;

// Caller holds s_OfflineLock.
void DetermineOfflineState() {
    std::string forced;
    // The configuration wins over the registry; the forced state is kept only in memory and is not
    // written back.
    if (common::GetMainConfigDatabase()->GetString(cszForceOfflineModeKey, &forced) && forced == "enable") {
        s_eCurrentState = eOfflineStateForced;
        return;
    }
    auto pRegistry = common::GetClientRegistry();
    if (!pRegistry->ValueExists(cTopKey, cszOfflineStateValueName)) {
        s_eCurrentState = eOfflineStateOnline;
        return;
    }
    s_eCurrentState = pRegistry->ReadNumberValue(cTopKey, cszOfflineStateValueName);
    KORVO_CHECK(s_eCurrentState < eInvalidState, cszSourceName, __LINE__);
    // A damaged value must not stand for "not determined" or an unknown mode.
    if (s_eCurrentState >= eInvalidState) s_eCurrentState = eOfflineStateOnline;
}

int64_t LoadClockSkew() {
    auto pRegistry = common::GetClientRegistry();
    if (!pRegistry->ValueExists(cTopKey, cszClockSkewValueName)) return 0;
    // The stored length first: a longer value would otherwise be cut to
    // eight bytes without notice.
    uint32_t uBytesRead = 0;
    pRegistry->GetBinaryValue(cTopKey, cszClockSkewValueName, nullptr, 0, &uBytesRead);
    uint8_t buffer[cuSkewBytes] = {};
    // Only a value of exactly eight bytes is read; otherwise uBytesRead keeps the stored length
    // and the check below fails.
    if (uBytesRead == cuSkewBytes)
        pRegistry->GetBinaryValue(cTopKey, cszClockSkewValueName, buffer, sizeof buffer, &uBytesRead);
    if (uBytesRead != cuSkewBytes) {
        common::DebugAssert("uBytesRead == sizeof(BSL::sigword64)", cszSourceName, __LINE__);
        return 0;
    }
    auto iSkew = static_cast<int64_t>(common::LoadLE64(buffer));
    KORVO_CHECK(iSkew >= -ciMaxSkewMicroseconds && iSkew <= ciMaxSkewMicroseconds, cszSourceName, __LINE__);
    // The same range that SetServerTime accepts.
    return iSkew >= -ciMaxSkewMicroseconds && iSkew <= ciMaxSkewMicroseconds ? iSkew : 0;
}

// Caller holds s_SkewLock.
void EnsureClockSkewLoaded() {
    if (s_bClockSkewLoaded) return;
    s_iClockSkew = LoadClockSkew();
    s_bClockSkewLoaded = true;
}
}  // namespace

uint32_t GetOfflineState() {
    std::lock_guard lock(s_OfflineLock);
    if (s_eCurrentState == eInvalidState) DetermineOfflineState();
    return s_eCurrentState;
}

void SetOfflineState(uint32_t eState) {
    KORVO_CHECK(eState < eInvalidState, cszSourceName, __LINE__);
    // Refused before locking, so a bad value reaches neither the registry nor the cached state.
    if (eState >= eInvalidState) throw common::CRuntimeError("Invalid offline state %u", eState);
    std::lock_guard lock(s_OfflineLock);
    common::GetClientRegistry()->SetNumberValue(cTopKey, cszOfflineStateValueName, eState);
    s_eCurrentState = eState;
}

BSL::CTime GetServerTime() {
    std::lock_guard lock(s_SkewLock);
    EnsureClockSkewLoaded();
    return BSL::CTime::Now() + s_iClockSkew;
}

void SetServerTime(BSL::CTime serverTime) {
    BSL::CTime now = BSL::CTime::Now();
    int64_t iSkew = 0;
    // The builtin reports whether the 64-bit difference wrapped; a wrapped result could carry the
    // wrong sign and pass the range test.
    bool bOverflow = __builtin_sub_overflow(serverTime.GetMicroseconds(), now.GetMicroseconds(), &iSkew);
    if (bOverflow || iSkew < -ciMaxSkewMicroseconds || iSkew > ciMaxSkewMicroseconds)
        throw common::CRuntimeError("Server time %lld is outside the calendar range",
                                    static_cast<long long>(serverTime.GetMicroseconds()));
    std::lock_guard lock(s_SkewLock);
    // Memory is updated before the registry write, so if that write throws, this process still
    // uses the new skew.
    s_iClockSkew = iSkew;
    s_bClockSkewLoaded = true;
    uint8_t buffer[cuSkewBytes];
    // Stored as the two's-complement bits of the signed skew, little-endian, which LoadClockSkew
    // reverses with LoadLE64.
    common::StoreLE64(buffer, static_cast<uint64_t>(s_iClockSkew));
    common::GetClientRegistry()->SetBinaryValue(cTopKey, cszClockSkewValueName, buffer, sizeof buffer);
}

int64_t GetServerClockSkew() {
    std::lock_guard lock(s_SkewLock);
    EnsureClockSkewLoaded();
    return s_iClockSkew;
}

// The two locks are taken one after the other, never together, as everywhere in this file.
void ResetOfflineStateForTests() {
    {
        std::lock_guard lock(s_OfflineLock);
        s_eCurrentState = eInvalidState;
    }
    std::lock_guard lock(s_SkewLock);
    s_iClockSkew = 0;
    s_bClockSkewLoaded = false;
}

}  // namespace Varn
