/*
 * Finds the client's cell by timing TCP connects to candidate servers and then asking the fastest
 * one for its cell id. GetCellId decides, under a process-wide lock, whether the id held in memory
 * and in the registry is due for renewal. When it is, FindCellIdRelativeTo picks candidates,
 * shuffles them, races them in FindFastestServer and queries the winner. CCellState is the only
 * shared state.
 */
#include "discovery/CellSelection.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "blob/IRegistry.h"
#include "core/CCommandStatusControl.h"
#include "core/CRuntimeError.h"
#include "discovery/ContentServerDirectory.h"
#include "discovery/ServerAddressCache.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"
#include "time/CTime.h"
#include "time/CUnpackedTime.h"

namespace Varn {

namespace {

// Serves the 1-byte handshake reply and the 4-byte query answer; the blocking receive runs only
// when PrepareToReceive(n) returns true.
void ReceiveExactly(const common::CSocket& socket, common::CWSABUFWrapper& wrapper, uint32_t n,
                    common::CCommandStatusControl* pStatusControl) {
    if (wrapper.PrepareToReceive(n)) common::DoBlockingReceive(socket, wrapper, pStatusControl);
}

// Probe timing uses the monotonic clock: a wall-clock step in the middle of
// a selection must not make a server look fast or slow.
int64_t MonotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One candidate's race state. It is not started until m_i64ScheduledUs, then in flight with its
// socket, then m_bDone once connected, failed or timed out. m_i64StartUs is the monotonic start
// that its connect time is measured from.
struct CProbe {
    common::CIPAddrPort m_Endpoint;
    int64_t m_i64ScheduledUs = 0;
    int64_t m_i64StartUs = 0;
    common::CSocket m_Socket;
    bool m_bStarted = false;
    bool m_bDone = false;
};

// What GetCellId holds between calls, under its lock.
struct CCellState {
    std::mutex m_Lock;
    // cuUnknownCellId means nothing has been read from the registry yet; 0 means a selection found
    // no answer.
    uint32_t m_uCellId = cuUnknownCellId;
    int64_t m_i64LastUpdateUs = 0;  // time library microseconds; 0: not read yet
};

CCellState& CellState() {
    static CCellState s_State;
    return s_State;
}

uint32_t FindCellIdRelativeTo(uint32_t uCurrentCellId, common::CCommandStatusControl* pStatusControl) {
    std::vector<common::CIPAddrPort> candidates;
    common::CIPAddrPort anyCSDS(common::cu32NoIPAddr, 0);
    if (uCurrentCellId == cuUnknownCellId || uCurrentCellId == 0)
        GetCellSelectionServers(anyCSDS, candidates, pStatusControl);
    else
        GetContentServersForCell(anyCSDS, candidates, cuMaxCellSelectionCandidates, uCurrentCellId, pStatusControl);
    // No candidates gives 0, which GetCellId stores and retries after a day.
    if (candidates.empty()) return 0;

    // Shuffled because later candidates start later, 5 ms apart, so a fixed order would favour the
    // servers listed first.
    common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance().Shuffle(candidates.begin(), candidates.end());
    common::CIPAddrPort best;
    int64_t i64BestUs = 0;
    if (!FindFastestServer(candidates, &best, &i64BestUs, pStatusControl)) return 0;
    // Exceptions from the query propagate, so GetCellId writes nothing when the winner cannot be
    // asked.
    return QueryPublicContentServer(best, pStatusControl);
}

}  // namespace

common::CSocket ConnectToPublicContentServer(const common::CIPAddrPort& endpoint, common::CWSABUFWrapper& wrapper,
                                             common::CCommandStatusControl* pStatusControl) {
    common::CSocket socket = common::DoBlockingConnect(endpoint, pStatusControl);
    wrapper.Reset();
    wrapper.AppendU32(cuPublicContentServerProtocolVersion);
    common::DoBlockingSend(socket, wrapper, pStatusControl);
    ReceiveExactly(socket, wrapper, 1, pStatusControl);
    uint8_t uAccepted = wrapper.ExtractNextU8();
    wrapper.FinishedExtracting();
    // Any non-zero byte counts as acceptance; the socket stays open for the caller's command.
    if (uAccepted == 0)
        throw common::CRuntimeError("PublicContentServer: unacceptable protocol version", common::cStaticText);
    return socket;
}

uint32_t QueryPublicContentServer(const common::CIPAddrPort& endpoint, common::CCommandStatusControl* pStatusControl) {
    common::CWSABUFWrapper wrapper(64);
    common::CSocket socket = ConnectToPublicContentServer(endpoint, wrapper, pStatusControl);
    wrapper.Reset();
    wrapper.AppendU32(4);
    wrapper.AppendU32(ePublicContentServerQuery);
    common::DoBlockingSend(socket, wrapper, pStatusControl);
    ReceiveExactly(socket, wrapper, 4, pStatusControl);
    uint32_t uAnswer = wrapper.ExtractNextU32();
    wrapper.FinishedExtracting();
    return uAnswer;
}

bool FindFastestServer(const std::vector<common::CIPAddrPort>& candidates, common::CIPAddrPort* pBest,
                       int64_t* pi64BestTimeUs, common::CCommandStatusControl* pStatusControl) {
    std::vector<CProbe> probes(candidates.size());
    const int64_t i64SetUpUs = MonotonicUs();
    for (size_t k = 0; k < candidates.size(); ++k) {
        probes[k].m_Endpoint = candidates[k];
        // Schedules are absolute. With set-up at T, probes 0, 1 and 2 start no earlier than T+5,
        // T+10 and T+15 ms, and a probe held back by the in-flight cap starts as soon as a slot
        // frees.
        probes[k].m_i64ScheduledUs = i64SetUpUs + ci64ProbeSpacingUs * static_cast<int64_t>(k + 1);
    }
    const int64_t i64DeadlineUs = i64SetUpUs + ci64SelectionDeadlineUs;

    bool bHaveBest = false;
    int64_t i64BestUs = 0;
    common::CIPAddrPort best;
    int64_t i64LastStartUs = 0;
    size_t uStarted = 0;
    size_t uDone = 0;
    uint32_t uInFlight = 0;
    // Every ending goes through here, so uInFlight and uDone stay consistent whichever way a probe
    // ends.
    auto finish = [&uInFlight, &uDone](CProbe& probe) {
        probe.m_Socket.Close();
        probe.m_bDone = true;
        --uInFlight;
        ++uDone;
    };

    for (;;) {
        if (pStatusControl != nullptr && pStatusControl->IsAbortRequested())
            throw common::CSocketCommandAbortedByCallerException(common::cszConnectAborted);
        for (CProbe& probe : probes) {
            int64_t i64NowUs = MonotonicUs();
            if (!probe.m_bStarted) {
                if (i64NowUs < probe.m_i64ScheduledUs || uInFlight >= cuMaxProbesInFlight) continue;
                probe.m_bStarted = true;
                probe.m_i64StartUs = i64NowUs;
                i64LastStartUs = i64NowUs;
                ++uStarted;
                ++uInFlight;
                try {
                    // A probe whose connect cannot even start is counted as started and done at
                    // once, which frees its slot.
                    probe.m_Socket = common::StartNonBlockingConnect(probe.m_Endpoint);
                } catch (const std::exception&) {
                    finish(probe);
                }
                continue;
            }
            if (probe.m_bDone) continue;
            try {
                if (common::PollNonBlockingConnect(probe.m_Socket)) {
                    int64_t i64TimeUs = MonotonicUs() - probe.m_i64StartUs;
                    if (!bHaveBest || i64TimeUs < i64BestUs) {
                        bHaveBest = true;
                        i64BestUs = i64TimeUs;
                        best = probe.m_Endpoint;
                    }
                    finish(probe);
                } else if (MonotonicUs() - probe.m_i64StartUs > ci64ProbeConnectTimeoutUs) {
                    finish(probe);
                }
            } catch (const std::exception&) {
                finish(probe);
            }
        }

        int64_t i64NowUs = MonotonicUs();
        if (bHaveBest && i64BestUs < ci64FastEnoughUs) break;
        // Every probe still in flight started no later than the last start and has been pending at
        // least the best time, so none can beat the best.
        if (bHaveBest && uStarted == probes.size() && i64NowUs - i64LastStartUs >= i64BestUs) break;
        // The 30 s deadline holds even while probes are still waiting to start or are in flight.
        if (i64NowUs >= i64DeadlineUs) break;
        // Every probe has ended and none connected: waiting cannot change that.
        if (uDone == probes.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sockets still open close with their probes.
    if (!bHaveBest) return false;
    *pBest = best;
    *pi64BestTimeUs = i64BestUs;
    return true;
}

uint32_t FindCellId(common::CCommandStatusControl* pStatusControl) {
    uint32_t uCurrent;
    {
        std::lock_guard<std::mutex> guard(CellState().m_Lock);
        // Only the read is locked. The selection below runs without the lock and writes neither
        // memory nor the registry, so it does not block concurrent GetCellId calls.
        uCurrent = CellState().m_uCellId;
    }
    return FindCellIdRelativeTo(uCurrent, pStatusControl);
}

uint32_t GetCellId(int64_t i64MaxAgeUs, common::CCommandStatusControl* pStatusControl) {
    CCellState& state = CellState();
    // The lock is held for the whole call, so concurrent callers wait for a running selection
    // instead of starting their own.
    std::lock_guard<std::mutex> guard(state.m_Lock);
    std::shared_ptr<common::IRegistry> registry = GetDiscoveryRegistry();

    // The stored time is read only while the held time is 0: on first use, after ResetCellIdState,
    // or after an unreadable stored time.
    if (state.m_i64LastUpdateUs == 0 && registry->ValueExists("", cszTimeLastUpdatedCellIdValue)) {
        try {
            std::string text = registry->GetStringValue("", cszTimeLastUpdatedCellIdValue);
            state.m_i64LastUpdateUs = BSL::CTime(BSL::CUnpackedTime::FromString(text)).GetMicroseconds();
        } catch (const std::exception&) {
            // An unreadable time counts as never: a selection is due.
            state.m_i64LastUpdateUs = 0;
        }
    }
    const BSL::CTime now = BSL::CTime::Now();
    const BSL::CTime last(state.m_i64LastUpdateUs);
    bool bDue = now >= last + i64MaxAgeUs;

    if (state.m_uCellId == cuUnknownCellId && registry->ValueExists("", cszCellIdValue)) {
        try {
            state.m_uCellId = registry->ReadNumberValue("", cszCellIdValue);
        } catch (const std::exception&) {
            state.m_uCellId = cuUnknownCellId;
        }
    }
    // A 0 from a selection that found no answer is retried after a day, even when the max age is
    // longer.
    if (state.m_uCellId == 0 && now >= last + ci64NoCellRetryUs) bDue = true;
    // A time without a stored cell id tells nothing.
    if (state.m_uCellId == cuUnknownCellId) bDue = true;

    if (bDue) {
        uint32_t uCellId = FindCellIdRelativeTo(state.m_uCellId, pStatusControl);
        // The cell id is written before the time. If the selection throws, neither value is
        // written and the held state stays unchanged.
        registry->SetNumberValue("", cszCellIdValue, uCellId);
        int64_t i64Minutes = common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance().GenerateWord32(0, 1439);
        // Measured after the selection, which may have taken many seconds.
        BSL::CTime updated = BSL::CTime::Now() - i64Minutes * 60 * BSL::CTime::ciMicrosecondsPerSecond;
        registry->SetStringValue("", cszTimeLastUpdatedCellIdValue, updated.ToString());
        state.m_uCellId = uCellId;
        state.m_i64LastUpdateUs = updated.GetMicroseconds();
    }
    return state.m_uCellId;
}

void ResetCellIdState() {
    std::lock_guard<std::mutex> guard(CellState().m_Lock);
    CellState().m_uCellId = cuUnknownCellId;
    CellState().m_i64LastUpdateUs = 0;
}

}  // namespace Varn
