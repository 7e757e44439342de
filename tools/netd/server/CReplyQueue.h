// What one connection of korvo-netd still has to do, in order: reply bytes,
// file ranges streamed from disk, replies made piece by piece by a generator,
// request-log lines, and how the connection ends (graceful close, reset, or
// a stall that keeps it open doing nothing).
//
// A session appends to the queue as it takes requests; the server core
// drains it as the socket accepts bytes. A file is read in pieces of
// cuFilePiece bytes only when the socket has room, so a connection never
// holds more than one piece of a file however large the file is. A generator
// is asked for its next piece only once the previous one has been handed to
// the socket, so it too costs one piece at a time. Pieces are gathered from
// spans of one buffer per connection (one send call for many spans), which
// is kept while the connection has something queued and freed once it has
// not (Trim). A log line is written once everything queued before it has
// been handed to the socket, so that lines keep their order with the
// replies.
//
// Not thread-safe: owned by one connection, used by the event loop.
#pragma once

#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/CIPAddrPort.h"
#include "net/CSocket.h"
#include "server/CRequestLog.h"

namespace netd {

class CRequestLog;

// One piece of a reply: spans of a buffer, sent in the order they were
// added, so that headers made in place and data read in one go can sit apart
// in the buffer. The buffer only grows while a connection is busy (its bytes
// are not cleared between pieces); Clear forgets the spans only.
class CReplyPiece {
public:
    // The buffer, at least uSize bytes long; what it held is kept.
    uint8_t* Buffer(size_t uSize) {
        if (m_Bytes.size() < uSize) m_Bytes.resize(uSize);
        return m_Bytes.data();
    }
    // Bytes uAt to uAt + uLength of the buffer go out next (uAt + uLength
    // must be within the last Buffer size asked for).
    void Send(size_t uAt, size_t uLength) {
        if (uLength != 0) m_Spans.push_back(CSpan{uAt, uLength});
    }
    // Cuts what goes out to its first uLength bytes.
    void Truncate(uint64_t u64Length);
    uint64_t Size() const noexcept;
    void Clear() noexcept { m_Spans.clear(); }
    // Frees the buffer.
    void Release() noexcept;

private:
    friend class CReplyQueue;
    struct CSpan {
        size_t uAt;
        size_t uLength;
    };
    std::vector<uint8_t> m_Bytes;
    std::vector<CSpan> m_Spans;
};

// A reply made piece by piece as the socket takes it (for replies that are
// computed from a file, such as compressed blocks). Owned by the queue.
class IReplyGenerator {
public:
    enum class EResult {
        eMore,   // more pieces follow
        eLast,   // this piece ends the reply
        eStall,  // send this piece, then stall the connection (test fault)
    };
    virtual ~IReplyGenerator() = default;
    // Makes the next piece in piece (no spans on entry; the buffer is the
    // connection's, kept from earlier pieces). Whatever this throws ends the
    // connection.
    virtual EResult Produce(CReplyPiece& piece) = 0;
    // The request-log line written once the reply has gone out (empty: none).
    virtual std::string Summary() const { return {}; }
    // Its level, and the file blocks the reply carried (counted into the
    // connection's traffic line).
    virtual ELogLevel SummaryLevel() const { return ELogLevel::eInfo; }
    virtual uint64_t FileBlocks() const { return 0; }
};

class CReplyQueue {
public:
    static constexpr size_t cuFilePiece = 64 * 1024;

    CReplyQueue(CRequestLog& log, std::string role, const common::CIPAddrPort& peer);

    const common::CIPAddrPort& Peer() const noexcept { return m_Peer; }

    // --- for sessions ---
    void Add(std::vector<uint8_t> bytes);
    // uLength bytes of a file from its start; the file is opened when its
    // turn comes (a file that cannot be read then ends the connection).
    void AddFile(std::string path, uint64_t uLength);
    // A generated reply. u64Weight stands for its bytes in PendingBytes until
    // it has made its last piece (the reply's size is not known before), so
    // that a large generated reply holds back further requests like a file.
    void AddGenerator(std::unique_ptr<IReplyGenerator> pGenerator, uint64_t u64Weight);
    // Resets the connection once this many reply bytes in all have gone out
    // (a test fault: a peer that vanishes in the middle of a reply).
    void SetSendLimit(uint64_t u64Limit) noexcept { m_u64SendLimit = u64Limit; }
    // "<role> <peer> <text>" to the request log, in turn.
    void Log(std::string text, ELogLevel eLevel = ELogLevel::eInfo);
    // The connection's traffic, once it ends (by the server core): one info
    // line "traffic replies=R blocks=N bytes=B seconds=S" when file blocks
    // went out on it.
    void LogTraffic(double seconds);
    // Ends the connection once everything before has gone out: graceful
    // close, close with a reset, or stall (never read or write again; the
    // connection stays open until the peer goes or the server stops).
    // Nothing more is read once one of these is queued.
    void Close();
    void Reset();
    void Stall();
    // The connection's last reply, the log line (unless empty), then Close;
    // with bStallHalfway only the first half of the reply, then Stall.
    void AddLast(std::vector<uint8_t> bytes, bool bStallHalfway, std::string logAfter = {});
    bool HasEnded() const noexcept { return m_bEnded; }

    // --- for the server core ---
    // Reply bytes still to send (memory and file ranges).
    uint64_t PendingBytes() const noexcept { return m_u64Pending; }
    bool IsEmpty() const noexcept { return m_Items.empty(); }
    // Frees the piece buffer when nothing is queued (an idle connection
    // keeps none).
    void Trim() noexcept;

    // eYield: u64Budget bytes went out and more is ready to go; the caller
    // lets other connections have a turn and flushes again.
    enum class EState { eDrained, eBlocked, eYield, eClose, eReset, eStall };
    // Sends what the socket takes, at most about u64Budget bytes, and writes
    // the log lines reached. *pu64Moved gets the bytes that went out.
    // Throws the network exceptions of a failed send and
    // common::CRuntimeError when a file cannot be read.
    EState Flush(const common::CSocket& socket, uint64_t u64Budget, uint64_t* pu64Moved);

private:
    enum class EKind { eBytes, eFile, eGenerator, eLog, eClose, eReset, eStall };
    struct CItem {
        EKind eKind;
        std::vector<uint8_t> bytes;  // eBytes
        std::string text;            // eLog text, eFile path
        uint64_t u64Length = 0;      // eFile; eGenerator: its weight
        uint64_t u64Done = 0;        // bytes of this item sent
        std::unique_ptr<IReplyGenerator> pGenerator = nullptr;
        ELogLevel eLevel = ELogLevel::eInfo;  // eLog
    };
    void End(EKind eKind);
    // The Send functions send from the front item and return false when the
    // socket would block or the budget or send limit stopped them.
    bool SendBytes(const common::CSocket& socket, CItem& item);
    // The rest of the current piece.
    bool SendPiece(const common::CSocket& socket, CItem& item);
    bool SendFile(const common::CSocket& socket, CItem& item);
    // *pbStall when the generator asked for a stall after its piece.
    bool SendGenerated(const common::CSocket& socket, CItem& item, bool* pbStall);
    // Counts n bytes sent from the front item.
    void Sent(CItem& item, long n);
    EState FlushItems(const common::CSocket& socket);
    // Why a send function stopped: the send limit, the budget or the socket.
    EState Stopped() const noexcept;

    CRequestLog& m_Log;
    std::string m_Role;
    common::CIPAddrPort m_Peer;
    std::deque<CItem> m_Items;
    uint64_t m_u64Pending = 0;
    bool m_bEnded = false;
    // The file being streamed, and the current piece: the span and the
    // bytes of it sent so far.
    std::ifstream m_File;
    CReplyPiece m_Piece;
    size_t m_uSpan = 0;
    size_t m_uSpanAt = 0;
    // The generator at the front has made its last piece (or asked for a stall).
    bool m_bGeneratorDone = false;
    IReplyGenerator::EResult m_eGeneratorEnd = IReplyGenerator::EResult::eMore;
    uint64_t m_u64Sent = 0;
    uint64_t m_u64BlockReplies = 0;  // generated replies that carried file blocks
    uint64_t m_u64Blocks = 0;
    uint64_t m_u64SendLimit = UINT64_MAX;
    uint64_t m_u64FlushStop = UINT64_MAX;  // m_u64Sent at which Flush yields
};

}  // namespace netd
