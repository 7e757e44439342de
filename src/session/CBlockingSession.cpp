/*
 * Runs one blocking content-server session. CImpl holds the connection state, a request wrapper, a
 * buffered byte source and the reply reader that shares it. ConnectToServer takes content tickets
 * from the ticket cache and calls OpenSession (version, login, open storage) on each fresh socket,
 * dropping every server that fails until one opens the storage. Read commands go through Run,
 * which reconnects to the next server after a network failure and runs the whole command again.
 * Each command request starts with BeginCommand, which stamps the server session handle and the
 * growing message counter. Public methods hold m_Lock for their whole run and then delegate to
 * CImpl.
 */
#include "session/CBlockingSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>
#include <mutex>

#include "session/CTicketCache.h"
#include "session/ContentServerExceptions.h"
#include "session/TicketFailures.h"
#include "core/DebugAssert.h"
#include "net/CNoProgressTimer.h"
#include "net/CSocket.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "platform/Socket.h"

namespace Varn {
namespace CSClient {

namespace {

// Source name that CloseSocket passes to DebugAssert.
constexpr const char* cszSource = "CSClient";
// Requests are small: the largest is an open storage with a ticket.
constexpr uint32_t cuWrapperSize = 512;
// Marks ids and the handle as not yet set; it is also the handle given to the handshake's reader
// before open storage returns a real one.
constexpr uint32_t cuNoValue = 0xFFFFFFFF;

// Reply bytes from the socket through a buffer: a reply is many small
// headers between the data, and one receive brings what is waiting instead
// of one receive per header. Large reads with an empty buffer go straight
// into the caller's memory. Attach drops what is buffered (a new connection).
constexpr size_t cuReceiveBufferSize = 256 * 1024;

// How long a logout waits for the server's answer (or the no-progress
// timeout, when shorter). Everything asked for has arrived by then, so a
// server gone silent at the end must not hold the update for the whole
// no-progress timeout: without an answer the connection is just closed.
constexpr std::chrono::milliseconds cLogoutAnswerWait{3000};

// Byte source for the reply readers; m_Buffer[m_uBegin, m_uEnd) holds received bytes not yet
// handed out.
class CBufferedSocketSource : public ISessionByteSource {
public:
    // Resetting begin and end means bytes left over from an earlier connection are never delivered
    // on this one.
    void Attach(const common::CSocket& socket) noexcept {
        m_pSocket = &socket;
        m_uBegin = m_uEnd = 0;
    }
    // The same connection moved to another socket object: keeps the bytes.
    void Rebind(const common::CSocket& socket) noexcept { m_pSocket = &socket; }
    bool HasBuffered() const noexcept { return m_uBegin != m_uEnd; }
    // Loops until all n bytes are delivered. Example: a 13-byte header with an empty buffer
    // receives up to 256 KiB into the buffer, copies 13 bytes and keeps the rest for the next
    // read. A 200000-byte read with an empty buffer is at least 131072, so it is received straight
    // into pOut, possibly over several partial receives.
    void ReadExactly(void* p, uint32_t n) override {
        uint8_t* pOut = static_cast<uint8_t*>(p);
        while (n > 0) {
            if (m_uBegin == m_uEnd) {
                // With nothing unread, the buffer is refilled from its start, so the whole 256 KiB
                // is available again.
                m_uBegin = m_uEnd = 0;
                if (n >= cuReceiveBufferSize / 2) {
                    const size_t r = common::DoBlockingReceiveSome(*m_pSocket, pOut, n);
                    pOut += r;
                    n -= uint32_t(r);
                    continue;
                }
                // Allocated on the first small read only, and kept for later receives.
                if (m_Buffer.empty()) m_Buffer.resize(cuReceiveBufferSize);
                m_uEnd = common::DoBlockingReceiveSome(*m_pSocket, m_Buffer.data(), m_Buffer.size());
            }
            // Copies at most what is buffered. If n is larger, the next pass finds the buffer
            // empty and receives again.
            const size_t uCopy = std::min<size_t>(n, m_uEnd - m_uBegin);
            std::memcpy(pOut, m_Buffer.data() + m_uBegin, uCopy);
            m_uBegin += uCopy;
            pOut += uCopy;
            n -= uint32_t(uCopy);
        }
    }

private:
    const common::CSocket* m_pSocket = nullptr;
    std::vector<uint8_t> m_Buffer;
    size_t m_uBegin = 0;
    size_t m_uEnd = 0;
};

}  // namespace

// State of one session. Public methods reach it only while holding m_Lock.
class CBlockingSession::CImpl {
public:
    virtual ~CImpl() = default;

    // Connect loop: tries the cache's servers until one opens the storage.
    void ConnectToServer(bool bReconnect, uint32_t* puManifestFingerprint, std::string* pServerText,
                         const char* pszClientText);
    // Version handshake, login and open storage on a fresh connection.
    void OpenSession(const common::CSocket& socket, const std::vector<uint8_t>& authTicket, uint16_t u16TicketVersion,
                     const char* pszClientText, std::string* pServerText);
    // Passes null for all outputs and for the client text, so a reconnect reopens the storage
    // without a client text and reports neither fingerprint nor server text.
    void ReconnectToNextServer() { ConnectToServer(true, nullptr, nullptr, nullptr); }
    // Starts a command request: u32 length, u8 command, handle, message id.
    void BeginCommand(uint32_t uLength, uint8_t uCommand);
    void Send(const common::CSocket& socket) { common::DoBlockingSend(socket, m_Wrapper, nullptr); }
    // Command 7, the same bytes whether its reply is awaited or not.
    void SendFileBlocks(uint32_t uFileId, uint32_t uFirstBlock, uint32_t uBlocks) {
        // L = 22: 1 command byte, 4 handle, 4 message id, three u32 arguments of 12 bytes and the
        // trailing zero byte.
        BeginCommand(22, eCommandReadFileBlocks);
        m_Wrapper.AppendU32(uFileId);
        m_Wrapper.AppendU32(uFirstBlock);
        m_Wrapper.AppendU32(uBlocks);
        m_Wrapper.AppendU8(0);
        Send(m_Socket);
    }
    // Runs a read command; a network failure moves to the next server and
    // the command is sent again from the start.
    template <typename F>
    void Run(F command);
    void CloseSocket() noexcept {
        // Release leaves m_Socket invalid, so a second call does nothing. A failed close is only
        // reported through DebugAssert.
        if (m_Socket.IsValid() && !platform::CloseSocket(m_Socket.Release()))
            common::DebugAssert("(closesocket( m_pImpl->m_Socket )) == 0", cszSource, __LINE__);
    }
    void Logout();

    std::string m_AuthTicketText;
    uint32_t m_uClientCellId = cuNoValue;
    uint32_t m_uAppId = cuNoValue;
    uint32_t m_uVersion = cuNoValue;
    uint32_t m_hServerSession = cuNoValue;
    uint32_t m_uManifestFingerprint = cuNoValue;
    // Serializes the public operations. The const getters can lock it because it sits inside the
    // CImpl object.
    std::mutex m_Lock;
    common::CSocket m_Socket;
    std::string m_ServerText;
    bool m_bLoggedIn = false;
    // Never reset, not even on reconnect, so message ids keep growing over the session's life.
    uint32_t m_uMessageCounter = 0;
    common::CIPAddrPort m_Server;
    // The wrapper has a fixed 512-byte capacity, enough for the largest request, an open storage
    // with a ticket.
    common::CWSABUFWrapper m_Wrapper{cuWrapperSize};
    CBufferedSocketSource m_Source;
    // Reads the replies of the open connection; kept, with its buffers, for
    // the connection's life.
    std::unique_ptr<CSessionReplyReader> m_pReader;
};

void CBlockingSession::CImpl::OpenSession(const common::CSocket& socket, const std::vector<uint8_t>& authTicket,
                                          uint16_t u16TicketVersion, const char* pszClientText,
                                          std::string* pServerText) {
    // The handshake's replies are read through the same source that the persistent reader uses
    // later.
    m_Source.Attach(socket);
    // Handshake reader with no server session handle yet. It lives only for this call.
    CSessionReplyReader reader(m_Source, cuNoValue);

    m_Wrapper.Reset();
    m_Wrapper.AppendU32(cuClientProtocolVersion);
    Send(socket);
    reader.ReadVersionReply();

    // 5 = the u8 command plus the u32 cell id. The login carries no handle or message id.
    m_Wrapper.AppendU32(5);
    m_Wrapper.AppendU8(eCommandLogin);
    m_Wrapper.AppendU32(m_uClientCellId);
    Send(socket);
    std::string serverText = reader.ReadLoginReply();

    // A text longer than its one-byte length allows is cut to 255 bytes, so
    // length and bytes always agree.
    uint32_t uTextLength = 0;
    // strnlen stops at 255, so a longer text is sent as its first 255 bytes and its length still
    // fits the u8 written below.
    if (pszClientText != nullptr) uTextLength = static_cast<uint32_t>(strnlen(pszClientText, cuMaxClientTextLength));
    const bool bWithTicket = u16TicketVersion > 1;
    // Example: a 100-byte ticket gives 27 + 100 = 127 (1 command, 4 × 4 ids, 2 ticket length, 100
    // ticket, 8 zero bytes). A client text "abc" then adds 1 + 3, giving 131.
    uint32_t uLength = bWithTicket ? 27 + static_cast<uint32_t>(authTicket.size()) : 17;
    if (pszClientText != nullptr) uLength += 1 + uTextLength;
    m_Wrapper.AppendU32(uLength);
    m_Wrapper.AppendU8(bWithTicket ? eCommandOpenStorageWithTicket : eCommandOpenStorage);
    m_Wrapper.AppendU32(0);  // client session handle
    m_Wrapper.AppendU32(0);  // message id
    m_Wrapper.AppendU32(m_uAppId);
    m_Wrapper.AppendU32(m_uVersion);
    if (bWithTicket) {
        m_Wrapper.AppendU16(static_cast<uint16_t>(authTicket.size()));
        m_Wrapper.Append(authTicket.data(), static_cast<uint32_t>(authTicket.size()));
        std::memset(m_Wrapper.AppendGap(8), 0, 8);
    }
    if (pszClientText != nullptr) {
        m_Wrapper.AppendU8(static_cast<uint8_t>(uTextLength));
        m_Wrapper.Append(pszClientText, uTextLength);
    }
    Send(socket);
    uint32_t hServerSession = 0;
    uint32_t uFingerprint = 0;
    reader.ReadOpenStorageReply(&hServerSession, &uFingerprint);

    // Session state changes only after open storage has answered. A server that fails earlier
    // leaves the previous handle, fingerprint and text in place.
    m_hServerSession = hServerSession;
    // The persistent reader shares m_Source, so reply bytes already buffered during the handshake
    // stay readable.
    m_pReader = std::make_unique<CSessionReplyReader>(m_Source, hServerSession);
    m_uManifestFingerprint = uFingerprint;
    m_ServerText = serverText;
    // m_ServerText already holds a copy, so the local text can be moved out to the caller.
    if (pServerText != nullptr) *pServerText = std::move(serverText);
}

void CBlockingSession::CImpl::ConnectToServer(bool bReconnect, uint32_t* puManifestFingerprint,
                                              std::string* pServerText, const char* pszClientText) {
    // m_AuthTicketText selects the cache. The application lock is held for the whole server loop.
    std::shared_ptr<CTicketCache> pCache = GetTicketCache(m_AuthTicketText);
    const std::vector<uint8_t>& authTicket = pCache->GetAuthenticationTicket();
    const uint16_t u16TicketVersion = pCache->GetAuthenticationTicketVersion();
    // The ticket length is sent as a u16, so a longer ticket is refused before any connection is
    // made.
    if (authTicket.size() > 0xFFFF) throw common::CRuntimeError("authentication ticket too long", common::cStaticText);
    std::unique_ptr<CTicketCache::CAppLock> pAppLock = pCache->LockApplication(m_uAppId);

    // The connection that failed is closed and its server dropped before the next content ticket
    // is requested.
    if (bReconnect) {
        CloseSocket();
        m_bLoggedIn = false;
        // The server that just failed; another session may have dropped it
        // already.
        pCache->DropContentTicket(m_uAppId, &m_Server, false);
    }
    // Ends only on success or on an exception that is not caught below, such as one thrown by the
    // cache.
    for (;;) {
        const CClientContentTicket ticket = pCache->GetContentTicket(m_uAppId, m_uVersion);
        const common::CIPAddrPort server = ticket.GetClientContentIPAddrPort();
        try {
            common::CSocket socket = common::DoBlockingConnect(server, nullptr);
            OpenSession(socket, authTicket, u16TicketVersion, pszClientText, pServerText);
            // The connected socket is kept only after the whole handshake succeeded. m_Source
            // still points at the local socket object, so Rebind retargets it without dropping
            // bytes already buffered.
            m_Socket = std::move(socket);
            m_Source.Rebind(m_Socket);
            m_Server = server;
            m_bLoggedIn = true;
            if (puManifestFingerprint != nullptr) *puManifestFingerprint = m_uManifestFingerprint;
            return;
        } catch (const CException&) {
        } catch (const common::CNetworkException&) {
        }
        // Dropping the server makes the next GetContentTicket name a different one.
        pCache->DropContentTicket(m_uAppId, &server, false);
    }
}

// Resets the wrapper and writes the 9 header bytes that L counts (1 command + 4 handle + 4 id), so
// commands without arguments use L = 9.
void CBlockingSession::CImpl::BeginCommand(uint32_t uLength, uint8_t uCommand) {
    m_Wrapper.Reset();
    m_Wrapper.AppendU32(uLength);
    m_Wrapper.AppendU8(uCommand);
    m_Wrapper.AppendU32(m_hServerSession);
    m_Wrapper.AppendU32(m_uMessageCounter++);
}

template <typename F>
void CBlockingSession::CImpl::Run(F command) {
    if (!m_bLoggedIn) throw common::CRuntimeError(cszNotLoggedIn, common::cStaticText);
    for (;;) {
        try {
            command(*m_pReader);
            return;
        } catch (const common::CNetworkException&) {
            // May itself throw when no server is left, which ends the loop. The command then
            // rebuilds its request, which takes a new message id.
            ReconnectToNextServer();
        }
    }
}

// Whether it returns early, runs through or throws, the guard's destructor closes the socket and
// clears m_bLoggedIn.
void CBlockingSession::CImpl::Logout() {
    if (!m_bLoggedIn) return;
    struct CLoggedOut {
        CImpl& impl;
        ~CLoggedOut() {
            impl.CloseSocket();
            impl.m_bLoggedIn = false;
        }
    } loggedOut{*this};

    BeginCommand(9, eCommandLogout);
    Send(m_Socket);
    const auto wait = std::min(cLogoutAnswerWait, common::GetNetworkNoProgressTimeout());
    // Bytes already buffered may hold the answer, so the socket wait is skipped then. If nothing
    // is readable in time, the method returns without the close command.
    if (!m_Source.HasBuffered() && platform::WaitReadable(m_Socket.Get(), static_cast<int>(wait.count())) != 1) return;
    m_pReader->ReadLogoutReply();

    m_Wrapper.Reset();
    m_Wrapper.AppendU32(1);
    m_Wrapper.AppendU8(eCommandClose);
    Send(m_Socket);
    // Sends the close request held in the wrapper and shuts the connection down. The guard then
    // closes the socket.
    common::DoBlockingConnectionShutdown(m_Socket, m_Wrapper, nullptr);
}

// ---------------------------------------------------------------------------

CBlockingSession::CBlockingSession() : m_pImpl(std::make_unique<CImpl>()) {}

// Destructors must not throw, so every failure of the final logout is swallowed.
CBlockingSession::~CBlockingSession() {
    try {
        Logout();
    } catch (...) {
    }
}

void CBlockingSession::Connect(const std::string& authTicketText, uint32_t uClientCellId, uint32_t uAppId,
                               uint32_t uVersion, uint32_t* puManifestFingerprint, std::string* pServerText,
                               const char* pszClientText) {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    try {
        // Only std::exception failures are ignored here. The guard inside Logout has already
        // closed the old connection.
        m_pImpl->Logout();  // the old connection goes whatever its server says
    } catch (const std::exception&) {
    }
    m_pImpl->m_AuthTicketText = authTicketText;
    m_pImpl->m_uClientCellId = uClientCellId;
    m_pImpl->m_uAppId = uAppId;
    m_pImpl->m_uVersion = uVersion;
    // An expired authentication ticket is reported before any server is tried.
    if (!GetTicketCache(authTicketText)->IsTicketValid()) ThrowTicketExpired();
    m_pImpl->ConnectToServer(false, puManifestFingerprint, pServerText, pszClientText);
}

void CBlockingSession::ReadManifest(common::CMallocedBlock& out) {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    // The request is built inside the lambda, so a retry after reconnecting sends it again with a
    // fresh message id.
    m_pImpl->Run([this, &out](CSessionReplyReader& reader) {
        m_pImpl->BeginCommand(9, eCommandReadManifest);
        m_pImpl->Send(m_pImpl->m_Socket);
        reader.ReadBulkReply(out);
    });
}

void CBlockingSession::ReadChecksums(common::CMallocedBlock& out) {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    m_pImpl->Run([this, &out](CSessionReplyReader& reader) {
        m_pImpl->BeginCommand(9, eCommandReadChecksums);
        m_pImpl->Send(m_pImpl->m_Socket);
        reader.ReadBulkReply(out);
    });
}

void CBlockingSession::ReadPurgeList(uint32_t uOlderVersion, common::CMallocedBlock& out) {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    m_pImpl->Run([this, uOlderVersion, &out](CSessionReplyReader& reader) {
        m_pImpl->BeginCommand(13, eCommandReadPurgeList);
        m_pImpl->m_Wrapper.AppendU32(uOlderVersion);
        m_pImpl->Send(m_pImpl->m_Socket);
        reader.ReadPurgeListReply(out);
    });
}

void CBlockingSession::ReadFileBlocks(uint32_t uFileId, uint32_t uFirstBlock, const RecvBufVector& buffers,
                                      uint32_t& uBytesDelivered, uint32_t* puCompressedBytesReceived) {
    // An empty DeliveryCheck, which the overload below skips.
    ReadFileBlocks(uFileId, uFirstBlock, buffers, uBytesDelivered, puCompressedBytesReceived, DeliveryCheck());
}

void CBlockingSession::ReadFileBlocks(uint32_t uFileId, uint32_t uFirstBlock, const RecvBufVector& buffers,
                                      uint32_t& uBytesDelivered, uint32_t* puCompressedBytesReceived,
                                      const DeliveryCheck& check) {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    // Computed once, so every retry asks the next server for the same block count.
    const uint32_t uBlocks = BlocksForCapacity(RecvBufCapacity(buffers));
    m_pImpl->Run([&](CSessionReplyReader& reader) {
        m_pImpl->SendFileBlocks(uFileId, uFirstBlock, uBlocks);
        reader.ReadFileBlocksReply(uBlocks, buffers, uBytesDelivered, puCompressedBytesReceived);
        // Runs inside Run, so a network failure thrown by the check drops the server and the read
        // is repeated.
        if (check) check(uBytesDelivered);
    });
}

// Not wrapped in Run: a network failure reaches the caller, who must reconnect and send again.
void CBlockingSession::SendFileBlocksRequest(uint32_t uFileId, uint32_t uFirstBlock, uint32_t uBlocks) {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    if (!m_pImpl->m_bLoggedIn) throw common::CRuntimeError(cszNotLoggedIn, common::cStaticText);
    m_pImpl->SendFileBlocks(uFileId, uFirstBlock, uBlocks);
}

void CBlockingSession::ReceiveFileBlocksReply(uint32_t uBlocksRequested, CRawFileBlocks& out) {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    if (!m_pImpl->m_bLoggedIn) throw common::CRuntimeError(cszNotLoggedIn, common::cStaticText);
    // Reads through the persistent reader, in the order the requests were sent.
    m_pImpl->m_pReader->ReadFileBlocksReplyRaw(uBlocksRequested, out);
}

void CBlockingSession::ReconnectToNextServer() {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    // Refuses only when Connect has never stored its parameters, since both values are set there
    // before connecting.
    if (m_pImpl->m_AuthTicketText.empty() && m_pImpl->m_uAppId == cuNoValue)
        throw common::CRuntimeError(cszNotLoggedIn, common::cStaticText);
    m_pImpl->ReconnectToNextServer();
}

void CBlockingSession::Logout() {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    m_pImpl->Logout();
}

bool CBlockingSession::IsLoggedIn() const {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    return m_pImpl->m_bLoggedIn;
}

std::string CBlockingSession::GetServerText() const {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    return m_pImpl->m_ServerText;
}

}  // namespace CSClient
}  // namespace Varn
