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
// the socket, so it too costs one piece at a time. A log line
// is written once everything queued before it has been handed to the
// socket, so that lines keep their order with the replies.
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

namespace netd {

class CRequestLog;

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
    // Writes the next piece into piece (empty on entry, its capacity kept
    // from earlier pieces). Whatever this throws ends the connection.
    virtual EResult Produce(std::vector<uint8_t>& piece) = 0;
    // The request-log line written once the reply has gone out (empty: none).
    virtual std::string Summary() const { return {}; }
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
    void Log(std::string text);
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

    enum class EState { eDrained, eBlocked, eClose, eReset, eStall };
    // Sends what the socket takes and writes the log lines reached. *pbMoved
    // is set when bytes went out. Throws the network exceptions of a failed
    // send and common::CRuntimeError when a file cannot be read.
    EState Flush(const common::CSocket& socket, bool* pbMoved);

private:
    enum class EKind { eBytes, eFile, eGenerator, eLog, eClose, eReset, eStall };
    struct CItem {
        EKind eKind;
        std::vector<uint8_t> bytes;  // eBytes
        std::string text;            // eLog text, eFile path
        uint64_t u64Length = 0;      // eFile; eGenerator: its weight
        uint64_t u64Done = 0;        // bytes of this item sent
        std::unique_ptr<IReplyGenerator> pGenerator = nullptr;
    };
    void End(EKind eKind);
    // Sends from the front item; false when the socket would block.
    bool SendSome(const common::CSocket& socket, const uint8_t* pData, size_t uSize, CItem& item, bool* pbMoved);
    bool SendFile(const common::CSocket& socket, CItem& item, bool* pbMoved);
    // False when the socket would block; *pbStall when the generator asked
    // for a stall after its piece.
    bool SendGenerated(const common::CSocket& socket, CItem& item, bool* pbMoved, bool* pbStall);
    void ReleasePiece();
    // Blocked, or reset when the send limit stopped the sending.
    EState Blocked() const noexcept { return m_u64Sent >= m_u64SendLimit ? EState::eReset : EState::eBlocked; }

    CRequestLog& m_Log;
    std::string m_Role;
    common::CIPAddrPort m_Peer;
    std::deque<CItem> m_Items;
    uint64_t m_u64Pending = 0;
    bool m_bEnded = false;
    // The file being streamed and its current piece.
    std::ifstream m_File;
    std::vector<uint8_t> m_Piece;
    size_t m_uPieceAt = 0;
    // The generator at the front has made its last piece (or asked for a stall).
    bool m_bGeneratorDone = false;
    IReplyGenerator::EResult m_eGeneratorEnd = IReplyGenerator::EResult::eMore;
    uint64_t m_u64Sent = 0;
    uint64_t m_u64SendLimit = UINT64_MAX;
};

}  // namespace netd
