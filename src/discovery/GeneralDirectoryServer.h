// Lookup of servers through the general directory servers.
//
// The list of directory servers to ask comes from the configuration key
// "GeneralDirectoryServer_FindServerIPAddrPorts" when it is set, otherwise
// from the list built into the library (set at build time); host-name
// fallbacks are added when that key is empty or
// "GeneralDirectoryServer_UseDNSFallbacks" is "enable". Entries without a
// port get port 5273. Both lists are shuffled (C runtime rand).
//
// Wire protocol (all integers big-endian unless noted):
//   handshake  client -> u32 2 (protocol version); server -> u8 (0: refused)
//   request    u32 length L = 1 + extra, u8 kind, extra bytes
//   reply      u32 length N (1..256), then u16 count C, C * 6-byte endpoints
//              (address in dotted order, port low byte first); nothing more.
//
// Everything runs on the caller's thread. Failures: common::CRuntimeError
// "No IP:ports provided for GeneralDirectoryServers",
// common::CNetworkException "Failed to connect to any GeneralDirectoryServer",
// the "ProtocolError - ..." texts of the message buffer, and
// CSocketCommandAbortedByCallerException when an abort hits the request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/CIPAddrPort.h"
#include "net/CSocket.h"

namespace common {
class CCommandStatusControl;
class CWSABUFWrapper;
}  // namespace common

namespace Varn {

// Directory protocol version sent in the handshake.
inline constexpr uint32_t cuGeneralDirectoryProtocolVersion = 2;
// Port of a directory-server list entry that names none.
inline constexpr uint16_t cu16DefaultGeneralDirectoryServerPort = 5273;
// Largest reply message accepted (the whole request buffer).
inline constexpr uint32_t cuGeneralDirectoryReplyBufferSize = 256;

// Configuration keys.
inline constexpr const char* cszFindServerIPAddrPortsKey = "GeneralDirectoryServer_FindServerIPAddrPorts";
inline constexpr const char* cszUseDNSFallbacksKey = "GeneralDirectoryServer_UseDNSFallbacks";

// Server kinds asked of a directory server (first request byte).
enum EServerKind : uint8_t {
    eServerKindMasterAuthentication = 0,    // + 4 selector bytes
    eServerKindConfig = 3,
    eServerKindContentServerDirectory = 6,
    eServerKindValidateTicket = 7,
    eServerKindOneMasterAuthentication = 26,  // + 4 selector bytes
    eServerKindSlaveAuthentication = 28,      // + 4 selector bytes
};

// The directory-server list built into the library (blank-separated
// endpoints; never null).
const char* GetBuiltInGeneralDirectoryServerText() noexcept;
// The built-in host-name fallbacks (blank-separated endpoints).
const char* GetGeneralDirectoryServerFallbackText() noexcept;

// The primary list (configured, else built in), shuffled. Throws
// CRuntimeError "No IP:ports provided for GeneralDirectoryServers" when empty.
std::vector<common::CIPAddrPort> GetGeneralDirectoryServerList();
// The host-name fallbacks not already in the primary list, shuffled; empty
// unless the configured list is empty or the fallbacks are enabled.
std::vector<common::CIPAddrPort> GetGeneralDirectoryServerFallbackList();

// Walks the list in order; returns the socket of the first directory server
// that connects and accepts the protocol version. A server that refuses the
// version is shut down gracefully and skipped, as is one that fails in any
// other way (including an abort of pStatusControl). When none is left:
// CNetworkException "Failed to connect to any GeneralDirectoryServer".
common::CSocket ConnectToAnyGeneralDirectoryServer(const std::vector<common::CIPAddrPort>& list,
                                                   common::CWSABUFWrapper& wrapper,
                                                   common::CCommandStatusControl* pStatusControl);

// Asks one directory server of the list for the servers of a kind. Appends
// the endpoints to out (the appended part shuffled) and returns their number.
uint32_t FindServerIPAddrPorts(uint8_t uKind, const std::vector<common::CIPAddrPort>& list,
                               std::vector<common::CIPAddrPort>& out, common::CCommandStatusControl* pStatusControl,
                               const void* pExtraData = nullptr, uint32_t uExtraLen = 0);

// The fetch the address caches use: asks with the primary list and, when
// that fails with a CNetworkException, once more with the fallback list
// (rethrowing the first failure when there are no fallbacks).
uint32_t FindServerIPAddrPortsWithFallback(uint8_t uKind, std::vector<common::CIPAddrPort>& out,
                                           common::CCommandStatusControl* pStatusControl,
                                           const void* pExtraData = nullptr, uint32_t uExtraLen = 0);

}  // namespace Varn
