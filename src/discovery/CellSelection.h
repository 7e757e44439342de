// The client's cell: the group of content servers it is closest to. The cell
// id is found by probing candidate public content servers with non-blocking
// connects and asking the fastest for its cell; it is kept in memory and in
// the client registry and reused until it is too old.
//
// Registry (root values of the discovery registry, normally the client
// registry):
//   "CellId"                 u32: the cell id (0: no server answered)
//   "TimeLastUpdatedCellId"  string: time library text of the last
//                            selection, backdated by a random 0-1439 whole
//                            minutes so that clients do not all renew at once
//
// A selection (FindCellId):
//   candidates  query 3 of a CSDS when no cell is known (or it is 0),
//               otherwise query 0 form A with at most 40 servers of the cell;
//   probes      shuffled; probe k starts 5 ms * (k + 1) after set-up, at most
//               10 in flight; a connect pending for more than 0.5 s is
//               dropped; each connected probe is timed and closed at once;
//   stop        when the best time is below 10 ms; or when every probe has
//               started and the best time has passed since the last start;
//               or 30 s after set-up;
//   answer      the fastest server is asked for its cell id (public content
//               server handshake, then command 2). No answer: 0.
//
// The public content server handshake and command 2 are defined here, where
// cell selection needs them; the content layer's public content server
// commands use the same functions.
//
// Thread-safety: GetCellId holds one process-wide lock for its whole run,
// including a selection (up to 30 s). Failures of the candidate query or of
// the final request propagate (the registry is then left alone); a failing
// probe only ends that probe.
#pragma once

#include <cstdint>
#include <vector>

#include "net/CIPAddrPort.h"
#include "net/CSocket.h"

namespace common {
class CCommandStatusControl;
class CWSABUFWrapper;
}  // namespace common

namespace Varn {

// Registry root values.
inline constexpr const char* cszCellIdValue = "CellId";
inline constexpr const char* cszTimeLastUpdatedCellIdValue = "TimeLastUpdatedCellId";
// Cell id held while none is known.
inline constexpr uint32_t cuUnknownCellId = 0xFFFFFFFF;
// Age after which callers renew the cell id (microseconds).
inline constexpr int64_t ci64CellIdMaxAgeUs = 604800000000ll;  // 7 days
// A cell id of 0 is retried after this long.
inline constexpr int64_t ci64NoCellRetryUs = 86400000000ll;  // 1 day

// Probe schedule and stop rules (microseconds).
inline constexpr int64_t ci64ProbeSpacingUs = 5000;
inline constexpr int64_t ci64ProbeConnectTimeoutUs = 500000;
inline constexpr int64_t ci64FastEnoughUs = 10000;
inline constexpr int64_t ci64SelectionDeadlineUs = 30000000;
inline constexpr uint32_t cuMaxProbesInFlight = 10;
// Candidates asked of a CSDS when the cell is known.
inline constexpr uint32_t cuMaxCellSelectionCandidates = 40;

// Public content server protocol as far as cell selection needs it.
inline constexpr uint32_t cuPublicContentServerProtocolVersion = 3;
enum EPublicContentServerCommand : uint32_t {
    ePublicContentServerGetFile = 0,
    ePublicContentServerQuery = 2,
    ePublicContentServerEndSession = 3,
};

// Connects and shakes hands: u32 3 -> u8 (0 throws common::CRuntimeError
// "PublicContentServer: unacceptable protocol version").
common::CSocket ConnectToPublicContentServer(const common::CIPAddrPort& endpoint, common::CWSABUFWrapper& wrapper,
                                             common::CCommandStatusControl* pStatusControl);
// Connects, sends u32 4, u32 2 and returns the u32 answer (the server's cell
// id). The connection is closed afterwards.
uint32_t QueryPublicContentServer(const common::CIPAddrPort& endpoint, common::CCommandStatusControl* pStatusControl);

// The cell id, running a selection when the stored one is older than
// i64MaxAgeUs, or is 0 and older than a day. Writes both registry values
// after a selection.
uint32_t GetCellId(int64_t i64MaxAgeUs, common::CCommandStatusControl* pStatusControl);

// Runs one selection relative to the cell id held in memory; 0 when no
// candidate answered.
uint32_t FindCellId(common::CCommandStatusControl* pStatusControl);

// The probing step alone: the fastest endpoint of the candidates, in the
// order given (no shuffle); false when none connected in time.
bool FindFastestServer(const std::vector<common::CIPAddrPort>& candidates, common::CIPAddrPort* pBest,
                       int64_t* pi64BestTimeUs, common::CCommandStatusControl* pStatusControl);

// Forgets the cell id and time held in memory (tests: the next GetCellId
// reads the registry again).
void ResetCellIdState();

}  // namespace Varn
