// Process-wide offline state and server clock skew, kept in the top key of
// the client registry (blob/ClientRegistry.h) so that they survive between
// runs.
//
// Offline state, registry value "KorvoIsOffline" (unsigned number):
//   0  online (also when nothing is stored)
//   1  forced offline by the configuration key "ForceOfflineMode" = "enable":
//      logins fail at once, ticket checks that need servers are skipped
//   2  set by the updater and file-download entry points at the start of each
//      run (and by the login after some outcomes): ticket checks that need
//      servers are skipped
//   3  set by the login after other outcomes; no effect here
// The state is determined once per process (the configuration first, then the
// registry) and afterwards changes only through SetOfflineState.
//
// Clock skew, registry value "LatestClientServerClockSkew" (8 bytes, signed
// 64-bit little-endian, microseconds of server time minus local time): loaded
// on first use (absent means 0) and written through on every set.
//
// Thread-safety: each of the two values has its own process-wide lock, held
// for the whole of every get and set, registry access included.
// Registry and configuration failures propagate to the caller.
#pragma once

#include <cstdint>

#include "time/CTime.h"

namespace Varn {

enum EOfflineState : uint32_t {
    eOfflineStateOnline = 0,
    eOfflineStateForced = 1,
    eOfflineStateSkipServerChecks = 2,
    eOfflineStateAfterLogin = 3,
    eInvalidState = 4,  // not yet determined
};

inline constexpr const char* cszOfflineStateValueName = "KorvoIsOffline";
// Defined alongside the state; neither read nor written here.
inline constexpr const char* cszStayOfflineValueName = "KorvoStayOffline";
inline constexpr const char* cszClockSkewValueName = "LatestClientServerClockSkew";
inline constexpr const char* cszForceOfflineModeKey = "ForceOfflineMode";

// The offline state, 0 to 3. A stored value of 4 or more is reported as a
// failed check and read as 0.
uint32_t GetOfflineState();

// Writes the state to the registry, then keeps it; when the write fails the
// previous state stays. A value of 4 or more is reported as a failed check
// and refused with CRuntimeError, leaving registry and state unchanged.
void SetOfflineState(uint32_t eState);

// The local UTC time plus the recorded skew.
BSL::CTime GetServerTime();

// Records skew = serverTime - local UTC time, in memory first, then in the
// registry. A server time whose skew exceeds the calendar range of BSL::CTime
// (about 10,000 years) is refused with CRuntimeError; a stored skew of a size
// other than 8 bytes, or beyond that range, is reported as a failed check and
// read as 0.
void SetServerTime(BSL::CTime serverTime);

// The recorded skew in microseconds (loading it like GetServerTime).
int64_t GetServerClockSkew();

// Forgets both values, so that the next get reads the configuration and the
// registry again as a new process would. For tests.
void ResetOfflineStateForTests();

}  // namespace Varn
