// Queries to a content-server directory server (CSDS): public content
// servers near a cell (query 0, form A), content servers holding an
// application version (query 0, form B) and the candidates of cell selection
// (query 3).
//
// Connection: to the endpoint given, or, when it is the empty marker, to one
// chosen through the CSDS address cache (refreshed from a directory server,
// kind 6, when it runs out). That connect is a plain blocking one; with a
// status control the socket is then switched to polled operation so that
// the handshake and the query can be aborted.
//
// Wire (all integers big-endian):
//   handshake  client -> u32 2 (protocol version); server -> u8 (0: refused)
//   request    u32 length L, then L bytes:
//     form A   u8 0, u8 0, u8 0, u32 0, u32 0, u16 max, u32 cell, u32 0xFFFFFFFF   (L = 21)
//     form B   u8 0, u8 0, u8 1, u32 app, u32 version, u16 max (<= 127), u32 cell,
//              u32 0xFFFFFFFF, u32 server id (0xFFFFFFFF: any)                       (L = 25)
//     query 3  u8 3                                                                  (L = 1)
//   reply      u32 length N, then N bytes (N = 0: empty answer); the N bytes
//              must be consumed exactly:
//     query 0  u16 count, count * 16-byte entries: u32 server id, 6-byte first
//              endpoint, 6-byte second endpoint (6-byte form of CIPAddrPort)
//     query 3  u16 count, count * 6-byte endpoints
//   Form A keeps each entry's first endpoint (public content server), form B
//   the second endpoint and the id (content session server).
//
// A server that refuses the version is dropped from the CSDS cache when it
// is the cache's current endpoint. Each query closes its socket when it
// returns or fails. Runs on the caller's thread; the cache is locked only
// while choosing and connecting.
//
// Failures: common::CRuntimeError "No ContentServerDirectoryServers are
// online", "Protocol version not support by CSDS", "Bad NumOfContentServers
// from CSDS", the "ProtocolError - ..." texts of the message buffer for
// truncated, overlong or oversized replies, and the socket family
// (net/CNetworkException.h).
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

// Sent in the handshake.
inline constexpr uint32_t cuCSDSProtocolVersion = 2;
// First byte of a request.
enum ECSDSQuery : uint8_t {
    eCSDSQueryContentServers = 0,
    eCSDSQueryCellSelectionServers = 3,
};
// Third byte of query 0.
enum ECSDSContentServerForm : uint8_t {
    eCSDSFormForCell = 0,        // form A
    eCSDSFormForAppVersion = 1,  // form B
};
// Reply buffers (largest N accepted) of each query.
inline constexpr uint32_t cuCSDSForCellBufferSize = 512;
inline constexpr uint32_t cuCSDSForAppVersionBufferSize = 2048;
inline constexpr uint32_t cuCSDSCellSelectionBufferSize = 8192;
// On the wire: one entry of a query-0 reply.
inline constexpr uint32_t cuCSDSContentServerEntrySize = 16;
// Form B asks for at most this many: (2048 - 2) / 16.
inline constexpr uint32_t cuMaxContentServersForAppVersion =
    (cuCSDSForAppVersionBufferSize - 2) / cuCSDSContentServerEntrySize;
// Server id of form B meaning "any server".
inline constexpr uint32_t cuAnyContentServerId = 0xFFFFFFFF;

inline constexpr const char* cszNoCSDSOnline = "No ContentServerDirectoryServers are online";
inline constexpr const char* cszCSDSRefusedVersion = "Protocol version not support by CSDS";
inline constexpr const char* cszBadNumOfContentServers = "Bad NumOfContentServers from CSDS";

// One result of form B.
struct CContentServerRecord {
    common::CIPAddrPort m_Endpoint;  // the entry's second endpoint
    uint32_t m_uContentServerId = 0;
};

// A connected, handshaken socket to the endpoint or to a CSDS of the cache.
common::CSocket ConnectToCSDS(const common::CIPAddrPort& endpoint, common::CWSABUFWrapper& wrapper,
                              common::CCommandStatusControl* pStatusControl);

// Form A: appends the first endpoint of each entry to out, in reply order;
// returns how many were appended.
uint32_t GetContentServersForCell(const common::CIPAddrPort& endpoint, std::vector<common::CIPAddrPort>& out,
                                  uint32_t uMaxServers, uint32_t uCellId,
                                  common::CCommandStatusControl* pStatusControl);

// Form B: appends (second endpoint, id) of each entry; uMaxServers is capped
// at cuMaxContentServersForAppVersion.
uint32_t GetContentServersForAppVersion(const common::CIPAddrPort& endpoint, std::vector<CContentServerRecord>& out,
                                        uint32_t uMaxServers, uint32_t uCellId, uint32_t uAppId,
                                        uint32_t uAppVersion, uint32_t uSpecifiedServerId,
                                        common::CCommandStatusControl* pStatusControl);

// Query 3: appends the candidates of cell selection.
uint32_t GetCellSelectionServers(const common::CIPAddrPort& endpoint, std::vector<common::CIPAddrPort>& out,
                                 common::CCommandStatusControl* pStatusControl);

// Decoders of a reply body (the N bytes after the length) waiting in the
// wrapper. Each consumes the body exactly, appends its results to out only
// when the whole body is valid, and returns their number. Failures as above.
uint32_t ExtractContentServersForCell(common::CWSABUFWrapper& wrapper, uint32_t uMaxServers,
                                      std::vector<common::CIPAddrPort>& out);
uint32_t ExtractContentServersForAppVersion(common::CWSABUFWrapper& wrapper, uint32_t uMaxServers,
                                            std::vector<CContentServerRecord>& out);
uint32_t ExtractCellSelectionServers(common::CWSABUFWrapper& wrapper, std::vector<common::CIPAddrPort>& out);

}  // namespace Varn
