// The client side of a content-server session: one TCP connection to one
// content server, opened for one application version, over which the
// version's manifest, checksum block, purge list and file blocks are read.
//
// Wire (integers big-endian; requests after the version handshake are a u32
// length of the rest, then the rest):
//   version       u32 7 (no length)                        -> u8 accepted
//   login         u32 5, u8 0, u32 client cell id           -> see CSessionReplyReader.h
//   open storage  u32 L, u8 9, u32 0 (client session), u32 0 (message id),
//                 u32 app id, u32 version                                     (L = 17)
//             or  u32 L, u8 10, the same, u16 ticket length, the serialized
//                 authentication ticket, 8 zero bytes                         (L = 27 + ticket)
//                 when the authentication ticket's version is above 1; either
//                 followed, when a client text is given, by u8 text length and
//                 the text (L grows by 1 + length). A text longer than 255
//                 bytes is sent as its first 255 bytes with length 255.
//   commands      u32 L, u8 command, u32 server session handle, u32 message id
//                 (a counter that only grows), then:
//     3 logout       nothing                                                  (L = 9)
//     4 manifest     nothing                                                  (L = 9)
//     5 purge list   u32 older version                                        (L = 13)
//     6 checksums    nothing                                                  (L = 9)
//     7 file blocks  u32 file id, u32 first block, u32 block count, u8 0      (L = 22)
//     1 close        u32 1, u8 1 (no handle or id)
//
// Choosing a server: the ticket cache of the authentication ticket text
// (CTicketCache.h) hands out content tickets; each names a server. Connect
// holds the application's lock of that cache while it tries servers: a
// server that refuses (CSClient::CException) or fails (a network failure) is
// dropped from the cache and the next one is tried, until the cache has none
// (CNoContentServerAvailableException). A read command that fails with a
// network failure, which includes CSClient::CServerProtocolException for
// replies beyond the protocol's limits and common::CCompressionException,
// connects to the next server the same way and sends the command again.
// Every socket operation is a plain blocking one of net/SocketOps.h and so
// carries the socket layer's protection against a peer that stops sending.
//
// Thread-safety: a session may be shared by threads; each public operation
// holds the session's lock for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "session/CSessionReplyReader.h"
#include "core/CMallocedBlock.h"

namespace Varn {
namespace CSClient {

inline constexpr uint32_t cuClientProtocolVersion = 7;
inline constexpr uint32_t cuNoClientCellId = 0xFFFFFFFF;
inline constexpr uint32_t cuMaxClientTextLength = 255;

enum ECommand : uint8_t {
    eCommandLogin = 0,
    eCommandClose = 1,
    eCommandLogout = 3,
    eCommandReadManifest = 4,
    eCommandReadPurgeList = 5,
    eCommandReadChecksums = 6,
    eCommandReadFileBlocks = 7,
    eCommandOpenStorage = 9,
    eCommandOpenStorageWithTicket = 10,
};

inline constexpr const char* cszNotLoggedIn = "CBlockingSession: not logged in";

class CBlockingSession {
public:
    CBlockingSession();
    // Logs out, swallowing any failure.
    virtual ~CBlockingSession();
    CBlockingSession(const CBlockingSession&) = delete;
    CBlockingSession& operator=(const CBlockingSession&) = delete;

    // Opens a session for (app, version) on a server of the ticket cache
    // registered for authTicketText. Throws the ticket-expired exception when
    // the cache's authentication ticket is no longer valid, the
    // not-logged-in exception when no cache is registered, and
    // CNoContentServerAvailableException when every server failed. An open
    // session is logged out first.
    void Connect(const std::string& authTicketText, uint32_t uClientCellId, uint32_t uAppId, uint32_t uVersion,
                 uint32_t* puManifestFingerprint, std::string* pServerText, const char* pszClientText);

    void ReadManifest(common::CMallocedBlock& out);
    void ReadChecksums(common::CMallocedBlock& out);
    // Code 1 (no list) leaves out as it was.
    void ReadPurgeList(uint32_t uOlderVersion, common::CMallocedBlock& out);
    // Asks for the blocks that fit the buffers, from block uFirstBlock (the
    // byte offset / 32768).
    void ReadFileBlocks(uint32_t uFileId, uint32_t uFirstBlock, const RecvBufVector& buffers,
                        uint32_t& uBytesDelivered, uint32_t* puCompressedBytesReceived);
    // The same, with a check of the delivered bytes that runs before the
    // command counts as done: a network failure it throws (such as
    // CServerProtocolException for bytes that fail their checksum) drops the
    // server like a broken connection, and the request is sent again to the
    // next one; any other exception propagates.
    using DeliveryCheck = std::function<void(uint32_t uBytesDelivered)>;
    void ReadFileBlocks(uint32_t uFileId, uint32_t uFirstBlock, const RecvBufVector& buffers,
                        uint32_t& uBytesDelivered, uint32_t* puCompressedBytesReceived, const DeliveryCheck& check);

    // --- pipelined file-block reads, driven by one thread ---
    // Sends a file-blocks request for uBlocks blocks without waiting for its
    // reply; replies come back in the order the requests were sent. The
    // bytes on the wire are those of ReadFileBlocks.
    void SendFileBlocksRequest(uint32_t uFileId, uint32_t uFirstBlock, uint32_t uBlocks);
    // The reply to the oldest request not yet received, as it arrived (see
    // CSessionReplyReader::ReadFileBlocksReplyRaw); DeliverFileBlocks inflates
    // it, on any thread. Failures are thrown as they come: the caller treats
    // a network failure by ReconnectToNextServer and sends again what was
    // not answered.
    void ReceiveFileBlocksReply(uint32_t uBlocksRequested, CRawFileBlocks& out);
    // Drops the server connected to (or last tried) from the ticket cache and
    // opens the same (app, version) on the next one; requests not answered are
    // lost. CNoContentServerAvailableException when no server is left.
    void ReconnectToNextServer();

    // Logs out (command 3, then close) when logged in; always leaves the
    // session logged out with the connection closed. A server that has not
    // answered the logout within 3 s (or the no-progress timeout, when
    // shorter) is not waited for further.
    void Logout();

    bool IsLoggedIn() const;
    // The server's text of the login and the server connected to (tests and
    // diagnostics).
    std::string GetServerText() const;

    class CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace CSClient
}  // namespace Varn
