#include "discovery/GeneralDirectoryServer.h"

#include <cstring>
#include <utility>

#include "config/CMainConfigDatabase.h"
#include "core/DebugAssert.h"
#include "discovery/BuiltInSettings.h"
#include "net/CNetworkException.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "platform/Socket.h"
#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"

namespace Varn {

namespace {

// Uniform shuffle, so that clients spread over the servers. The seeded pool
// is used rather than the C runtime's rand, whose sequence is the same in
// every process that never seeds it.
void ShuffleRange(std::vector<common::CIPAddrPort>& v, size_t first) {
    common::CThreadSafeAutoSeededRandomPoolSingleton& random = common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance();
    for (size_t n = v.size() - first; n > 1; --n) {
        size_t j = random.GenerateWord32(0, static_cast<CryptoPP::word32>(n - 1));
        std::swap(v[first + n - 1], v[first + j]);
    }
}

std::string ConfigString(const char* key) {
    std::string value;
    if (!common::GetMainConfigDatabase()->GetString(key, &value)) value.clear();
    return value;
}

std::vector<common::CIPAddrPort> ParseList(const std::string& text) {
    std::vector<common::CIPAddrPort> list;
    common::ParseIPAddrPortList(text, 0, cu16DefaultGeneralDirectoryServerPort, list);
    return list;
}

}  // namespace

const char* GetBuiltInGeneralDirectoryServerText() noexcept { return cszBuiltInGeneralDirectoryServers; }
const char* GetGeneralDirectoryServerFallbackText() noexcept { return cszGeneralDirectoryServerFallbacks; }

std::vector<common::CIPAddrPort> GetGeneralDirectoryServerList() {
    std::string configured = ConfigString(cszFindServerIPAddrPortsKey);
    std::vector<common::CIPAddrPort> list;
    if (!configured.empty()) {
        list = ParseList(configured);
    } else {
        const char* text = GetBuiltInGeneralDirectoryServerText();
        KORVO_CHECK(std::strlen(text) <= sizeof(cszBuiltInGeneralDirectoryServers), "GeneralDirectoryServer", 101);
        list = ParseList(text);
    }
    if (list.empty())
        throw common::CRuntimeError("No IP:ports provided for GeneralDirectoryServers", common::cStaticText);
    ShuffleRange(list, 0);
    return list;
}

std::vector<common::CIPAddrPort> GetGeneralDirectoryServerFallbackList() {
    std::string configured = ConfigString(cszFindServerIPAddrPortsKey);
    if (!configured.empty() && ConfigString(cszUseDNSFallbacksKey) != "enable") return {};
    std::vector<common::CIPAddrPort> primary = configured.empty() ? ParseList(GetBuiltInGeneralDirectoryServerText())
                                                                  : ParseList(configured);
    std::vector<common::CIPAddrPort> fallbacks;
    for (const common::CIPAddrPort& candidate : ParseList(GetGeneralDirectoryServerFallbackText())) {
        bool known = false;
        for (const common::CIPAddrPort& p : primary) known = known || p == candidate;
        for (const common::CIPAddrPort& p : fallbacks) known = known || p == candidate;
        if (!known) fallbacks.push_back(candidate);
    }
    ShuffleRange(fallbacks, 0);
    return fallbacks;
}

common::CSocket ConnectToAnyGeneralDirectoryServer(const std::vector<common::CIPAddrPort>& list,
                                                   common::CWSABUFWrapper& wrapper,
                                                   common::CCommandStatusControl* pStatusControl) {
    // The WinSock code of the last failed attempt: reading the thread's code
    // only after the loop would show whatever a later call (a close, a
    // refused version on a working connection) left there, often 0.
    uint32_t uLastError = 0;
    for (const common::CIPAddrPort& endpoint : list) {
        try {
            common::CSocket socket = common::DoBlockingConnect(endpoint, pStatusControl);
            wrapper.Reset();
            wrapper.AppendU32(cuGeneralDirectoryProtocolVersion);
            common::DoBlockingSend(socket, wrapper, pStatusControl);
            if (wrapper.PrepareToReceive(1)) common::DoBlockingReceive(socket, wrapper, pStatusControl);
            uint8_t accepted = wrapper.ExtractNextU8();
            wrapper.FinishedExtracting();
            if (accepted != 0) return socket;
            // The server does not speak our version: a request on this
            // connection could only fail, so close it politely and ask the
            // next server instead.
            try {
                common::DoBlockingConnectionShutdown(socket, wrapper, pStatusControl);
            } catch (...) {
            }
        } catch (const common::CNetworkException& e) {
            // Any failure of one server, an abort included, moves on to the next.
            if (e.GetErrorCode() != 0) uLastError = e.GetErrorCode();
        } catch (...) {
        }
        wrapper.Reset();
    }
    throw common::CNetworkException("Failed to connect to any GeneralDirectoryServer",
                                    uLastError != 0 ? uLastError : platform::GetLastSocketError());
}

uint32_t FindServerIPAddrPorts(uint8_t uKind, const std::vector<common::CIPAddrPort>& list,
                               std::vector<common::CIPAddrPort>& out, common::CCommandStatusControl* pStatusControl,
                               const void* pExtraData, uint32_t uExtraLen) {
    if (uExtraLen != 0 && pExtraData == nullptr)
        throw common::CRuntimeError("FindServerIPAddrPorts(): extra data missing", common::cStaticText);
    common::CWSABUFWrapper wrapper(cuGeneralDirectoryReplyBufferSize);
    common::CSocket socket = ConnectToAnyGeneralDirectoryServer(list, wrapper, pStatusControl);
    wrapper.Reset();
    // Request: u32 length, u8 kind, extra bytes.
    wrapper.AppendU32(1 + uExtraLen);
    wrapper.AppendU8(uKind);
    if (uExtraLen != 0) wrapper.Append(pExtraData, uExtraLen);
    common::DoBlockingSend(socket, wrapper, pStatusControl);

    // Reply: one length-prefixed message: u16 count, count * 6-byte endpoints.
    if (wrapper.PrepareToReceiveLengthPrefixedMsg() == 0) common::DoBlockingReceive(socket, wrapper, pStatusControl);
    uint16_t count = wrapper.ExtractNextU16();
    // The message is at most 256 bytes, so a count that does not fit fails
    // here ("Not enough data") before anything is appended.
    const uint8_t* pEndpoints = wrapper.ExtractGap(uint32_t(count) * common::cuSizeOfSerializedIPAddrPort);
    wrapper.FinishedExtracting();

    size_t first = out.size();
    common::DeserializeIPAddrPorts(pEndpoints, size_t(count) * common::cuSizeOfSerializedIPAddrPort, out);
    ShuffleRange(out, first);
    return count;
}

uint32_t FindServerIPAddrPortsWithFallback(uint8_t uKind, std::vector<common::CIPAddrPort>& out,
                                           common::CCommandStatusControl* pStatusControl, const void* pExtraData,
                                           uint32_t uExtraLen) {
    try {
        return FindServerIPAddrPorts(uKind, GetGeneralDirectoryServerList(), out, pStatusControl, pExtraData,
                                     uExtraLen);
    } catch (const common::CNetworkException&) {
        // A fallback host name that does not resolve must not hide why the
        // primary list failed.
        std::vector<common::CIPAddrPort> fallbacks;
        try {
            fallbacks = GetGeneralDirectoryServerFallbackList();
        } catch (const std::exception&) {
            fallbacks.clear();
        }
        if (fallbacks.empty()) throw;
        return FindServerIPAddrPorts(uKind, fallbacks, out, pStatusControl, pExtraData, uExtraLen);
    }
}

}  // namespace Varn
