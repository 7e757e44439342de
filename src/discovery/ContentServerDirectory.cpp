/*
 * Runs the CSDS queries on the caller's thread. Each query sizes a wrapper to its largest accepted
 * reply and gets a connected, handshaken socket from ConnectToCSDS. It then writes the
 * length-prefixed request into the same wrapper, and Exchange sends it and receives the u32 length
 * and the body. An Extract function decodes the body into a local vector and appends to out only
 * after FinishedExtracting has returned, so a failed decode leaves out as it was. The socket is a
 * local of each query, so it lives only for that one query.
 */
#include "discovery/ContentServerDirectory.h"

#include <algorithm>

#include "core/CRuntimeError.h"
#include "discovery/ServerAddressCache.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "net/LengthPrefixedFrame.h"
#include "net/SocketOps.h"
#include "platform/Socket.h"

namespace Varn {

namespace {

// The socket is read only when PrepareToReceive returns true; otherwise the wrapper is used as it
// stands.
void ReceiveExactly(const common::CSocket& socket, common::CWSABUFWrapper& wrapper, uint32_t n,
                    common::CCommandStatusControl* pStatusControl) {
    if (wrapper.PrepareToReceive(n)) common::DoBlockingReceive(socket, wrapper, pStatusControl);
}

// The chosen server's connect is plain blocking; a caller with a status
// control gets a polled socket for the rest of the command.
common::CSocket PlainConnect(const common::CIPAddrPort& endpoint, common::CCommandStatusControl* pStatusControl) {
    common::CSocket socket = common::DoBlockingConnect(endpoint, nullptr);
    // Without a status control the socket stays blocking for the handshake and the query.
    if (pStatusControl != nullptr && !platform::SetNonBlocking(socket.Get(), true))
        throw common::CNetworkException("Failed to set socket to non-blocking");
    return socket;
}

// Drops the endpoint from the CSDS cache when it is the cache's current one,
// so that a refusing server named by the caller does not cost the cache a
// server that did nothing wrong.
void DropRefusingServer(const common::CIPAddrPort& used) {
    CCSDSIPAddressCache& cache = GetCSDSIPAddressCache();
    cache.Lock();
    // Locking and unlocking are explicit, so the catch must unlock before rethrowing or a failure
    // here would leave the cache locked.
    try {
        // An endpoint the caller named that is not the cache's current one marks nothing.
        if (cache.GetCurrent() == used) cache.MarkCurrentBad();
    } catch (...) {
        cache.Unlock();
        throw;
    }
    cache.Unlock();
}

// Sends the request and receives the reply body: u32 N, then N bytes into
// the wrapper, N at most uBufferSize. Returns N (0: empty answer).
uint32_t Exchange(const common::CSocket& socket, common::CWSABUFWrapper& wrapper, uint32_t uBufferSize,
                  common::CCommandStatusControl* pStatusControl) {
    // The wrapper must already hold the whole request; after the send, the same wrapper is reused
    // for the reply.
    common::DoBlockingSend(socket, wrapper, pStatusControl);
    ReceiveExactly(socket, wrapper, 4, pStatusControl);
    uint32_t uLength = wrapper.ExtractNextU32();
    wrapper.FinishedExtracting();
    // An empty answer returns before any body is read, so callers return 0 without touching out.
    if (uLength == 0) return 0;
    // The length is checked before receiving. For form A, N = 600 fails against the 512-byte
    // buffer.
    if (uLength > uBufferSize) common::ThrowBadLengthPrefix();
    ReceiveExactly(socket, wrapper, uLength, pStatusControl);
    return uLength;
}

// Query 0 request after the length: the fields shared by both forms.
void AppendContentServersRequest(common::CWSABUFWrapper& wrapper, uint8_t uForm, uint32_t uWord1, uint32_t uWord2,
                                 uint16_t u16Max, uint32_t uCellId) {
    // The fields add up to 1+1+1+4+4+2+4+4 = 21 bytes, the length form A writes; form B appends a
    // u32 for 25.
    wrapper.AppendU8(eCSDSQueryContentServers);
    wrapper.AppendU8(0);
    wrapper.AppendU8(uForm);
    wrapper.AppendU32(uWord1);
    wrapper.AppendU32(uWord2);
    wrapper.AppendU16(u16Max);
    wrapper.AppendU32(uCellId);
    wrapper.AppendU32(0xFFFFFFFF);
}

}  // namespace

common::CSocket ConnectToCSDS(const common::CIPAddrPort& endpoint, common::CWSABUFWrapper& wrapper,
                              common::CCommandStatusControl* pStatusControl) {
    common::CSocket socket;
    // Starts as the caller's endpoint; the cache path overwrites it with the server actually
    // chosen, so DropRefusingServer compares the right address.
    common::CIPAddrPort used = endpoint;
    if (!endpoint.IsNone()) {
        socket = PlainConnect(endpoint, pStatusControl);
    } else {
        auto connect = [pStatusControl](const common::CIPAddrPort& e) { return PlainConnect(e, pStatusControl); };
        socket = ConnectThroughAddressCache(GetCSDSIPAddressCache(), pStatusControl, connect, cszNoCSDSOnline, &used);
    }

    // Reset clears whatever the wrapper held, so the version is the first thing sent on the new
    // socket.
    wrapper.Reset();
    wrapper.AppendU32(cuCSDSProtocolVersion);
    common::DoBlockingSend(socket, wrapper, pStatusControl);
    ReceiveExactly(socket, wrapper, 1, pStatusControl);
    uint8_t uAccepted = wrapper.ExtractNextU8();
    wrapper.FinishedExtracting();
    // The server is dropped from the cache before the throw, so the next cache-chosen connect
    // tries another server.
    if (uAccepted == 0) {
        DropRefusingServer(used);
        throw common::CRuntimeError(cszCSDSRefusedVersion, common::cStaticText);
    }
    return socket;
}

uint32_t GetContentServersForCell(const common::CIPAddrPort& endpoint, std::vector<common::CIPAddrPort>& out,
                                  uint32_t uMaxServers, uint32_t uCellId,
                                  common::CCommandStatusControl* pStatusControl) {
    common::CWSABUFWrapper wrapper(cuCSDSForCellBufferSize);
    common::CSocket socket = ConnectToCSDS(endpoint, wrapper, pStatusControl);
    wrapper.Reset();
    wrapper.AppendU32(21);
    // Form A sends zeros in both app words.
    AppendContentServersRequest(wrapper, eCSDSFormForCell, 0, 0, static_cast<uint16_t>(uMaxServers), uCellId);
    if (Exchange(socket, wrapper, cuCSDSForCellBufferSize, pStatusControl) == 0) return 0;
    return ExtractContentServersForCell(wrapper, uMaxServers, out);
}

uint32_t ExtractContentServersForCell(common::CWSABUFWrapper& wrapper, uint32_t uMaxServers,
                                      std::vector<common::CIPAddrPort>& out) {
    uint16_t uCount = wrapper.ExtractNextU16();
    // Counts above what was asked for are refused. A count of 3 needs a body of 2 + 3 * 16 = 50
    // bytes.
    if (uCount > uMaxServers) throw common::CRuntimeError(cszBadNumOfContentServers, common::cStaticText);
    std::vector<common::CIPAddrPort> found;
    for (uint16_t i = 0; i < uCount; ++i) {
        // Entries are read in wire order: id, first endpoint, second endpoint. The id and the
        // second endpoint are read and discarded so the next entry starts at its own offset.
        wrapper.ExtractNextU32();  // server id: not needed for public content servers
        found.push_back(common::CIPAddrPort::Deserialize(wrapper.ExtractGap(common::cuSizeOfSerializedIPAddrPort)));
        wrapper.ExtractGap(common::cuSizeOfSerializedIPAddrPort);
    }
    wrapper.FinishedExtracting();
    out.insert(out.end(), found.begin(), found.end());
    return uCount;
}

uint32_t GetContentServersForAppVersion(const common::CIPAddrPort& endpoint, std::vector<CContentServerRecord>& out,
                                        uint32_t uMaxServers, uint32_t uCellId, uint32_t uAppId,
                                        uint32_t uAppVersion, uint32_t uSpecifiedServerId,
                                        common::CCommandStatusControl* pStatusControl) {
    // Asking for 500 sends 127, which is (2048 - 2) / 16, the most entries a 2048-byte body holds.
    uint32_t uMax = std::min(uMaxServers, cuMaxContentServersForAppVersion);
    common::CWSABUFWrapper wrapper(cuCSDSForAppVersionBufferSize);
    common::CSocket socket = ConnectToCSDS(endpoint, wrapper, pStatusControl);
    wrapper.Reset();
    // 25 is form A's 21 bytes plus the u32 server id appended after the shared fields.
    wrapper.AppendU32(25);
    AppendContentServersRequest(wrapper, eCSDSFormForAppVersion, uAppId, uAppVersion, static_cast<uint16_t>(uMax),
                                uCellId);
    wrapper.AppendU32(uSpecifiedServerId);
    if (Exchange(socket, wrapper, cuCSDSForAppVersionBufferSize, pStatusControl) == 0) return 0;
    return ExtractContentServersForAppVersion(wrapper, uMax, out);
}

uint32_t ExtractContentServersForAppVersion(common::CWSABUFWrapper& wrapper, uint32_t uMaxServers,
                                            std::vector<CContentServerRecord>& out) {
    // The cap is applied again so that a direct caller of this decoder gets the same bound as the
    // query.
    uint32_t uMax = std::min(uMaxServers, cuMaxContentServersForAppVersion);
    uint16_t uCount = wrapper.ExtractNextU16();
    if (uCount > uMax) throw common::CRuntimeError(cszBadNumOfContentServers, common::cStaticText);
    std::vector<CContentServerRecord> found;
    for (uint16_t i = 0; i < uCount; ++i) {
        CContentServerRecord record;
        record.m_uContentServerId = wrapper.ExtractNextU32();
        // The first endpoint is skipped; form B keeps the id and the second endpoint.
        wrapper.ExtractGap(common::cuSizeOfSerializedIPAddrPort);
        record.m_Endpoint = common::CIPAddrPort::Deserialize(wrapper.ExtractGap(common::cuSizeOfSerializedIPAddrPort));
        found.push_back(record);
    }
    wrapper.FinishedExtracting();
    out.insert(out.end(), found.begin(), found.end());
    return uCount;
}

uint32_t GetCellSelectionServers(const common::CIPAddrPort& endpoint, std::vector<common::CIPAddrPort>& out,
                                 common::CCommandStatusControl* pStatusControl) {
    common::CWSABUFWrapper wrapper(cuCSDSCellSelectionBufferSize);
    common::CSocket socket = ConnectToCSDS(endpoint, wrapper, pStatusControl);
    wrapper.Reset();
    // The request is only the query byte.
    wrapper.AppendU32(1);
    wrapper.AppendU8(eCSDSQueryCellSelectionServers);
    if (Exchange(socket, wrapper, cuCSDSCellSelectionBufferSize, pStatusControl) == 0) return 0;
    return ExtractCellSelectionServers(wrapper, out);
}

uint32_t ExtractCellSelectionServers(common::CWSABUFWrapper& wrapper, std::vector<common::CIPAddrPort>& out) {
    // No count limit is checked here. With N at most 8192, at most (8192 - 2) / 6 = 1365 six-byte
    // endpoints fit after the count.
    uint16_t uCount = wrapper.ExtractNextU16();
    std::vector<common::CIPAddrPort> found;
    for (uint16_t i = 0; i < uCount; ++i)
        found.push_back(common::CIPAddrPort::Deserialize(wrapper.ExtractGap(common::cuSizeOfSerializedIPAddrPort)));
    wrapper.FinishedExtracting();
    out.insert(out.end(), found.begin(), found.end());
    return uCount;
}

}  // namespace Varn
