/*
 * Keeps one connection's outgoing work as a deque of items and drains it in order from Flush. The
 * Add methods append bytes, file ranges, generators and log lines while m_u64Pending counts the
 * reply bytes still owed; End appends one terminal item and sets m_bEnded, after which every
 * append is ignored. Bytes leave only through SendSome, which also counts them against the send
 * limit. Files and generators share one piece buffer, m_Piece with the offset m_uPieceAt, so a
 * partly sent piece survives across Flush calls until the socket takes the rest.
 */
#include "CReplyQueue.h"

#include <algorithm>

#include "NetdRoles.h"
#include "core/CRuntimeError.h"
#include "net/CNetworkException.h"
#include "platform/Socket.h"

namespace netd {

CReplyQueue::CReplyQueue(CRequestLog& log, std::string role, const common::CIPAddrPort& peer)
    : m_Log(log), m_Role(std::move(role)), m_Peer(peer) {}

void CReplyQueue::Add(std::vector<uint8_t> bytes) {
    // Empty replies are dropped, so the queue never holds a bytes item that has nothing to send.
    if (bytes.empty() || m_bEnded) return;
    m_u64Pending += bytes.size();
    m_Items.push_back(CItem{EKind::eBytes, std::move(bytes), {}, 0, 0});
}

void CReplyQueue::AddFile(std::string path, uint64_t uLength) {
    if (uLength == 0 || m_bEnded) return;
    m_u64Pending += uLength;
    m_Items.push_back(CItem{EKind::eFile, {}, std::move(path), uLength, 0});
}

void CReplyQueue::AddGenerator(std::unique_ptr<IReplyGenerator> pGenerator, uint64_t u64Weight) {
    if (!pGenerator || m_bEnded) return;
    // The weight is only a placeholder for the reply's size; SendGenerated subtracts it again once
    // the generator reports its last piece.
    m_u64Pending += u64Weight;
    CItem item{EKind::eGenerator, {}, {}, u64Weight, 0};
    item.pGenerator = std::move(pGenerator);
    m_Items.push_back(std::move(item));
}

void CReplyQueue::Log(std::string text) {
    if (!m_bEnded) m_Items.push_back(CItem{EKind::eLog, {}, std::move(text), 0, 0});
}

void CReplyQueue::End(EKind eKind) {
    // Only the first ending counts: a Close after a Stall, for instance, adds nothing.
    if (m_bEnded) return;
    m_Items.push_back(CItem{eKind, {}, {}, 0, 0});
    m_bEnded = true;
}

void CReplyQueue::Close() { End(EKind::eClose); }
void CReplyQueue::Reset() { End(EKind::eReset); }
void CReplyQueue::Stall() { End(EKind::eStall); }

void CReplyQueue::AddLast(std::vector<uint8_t> bytes, bool bStallHalfway, std::string logAfter) {
    // Halving rounds down, so 7 bytes send 3, and a single byte becomes empty and is dropped by
    // Add, leaving only the log line and the stall.
    if (bStallHalfway) bytes.resize(bytes.size() / 2);
    Add(std::move(bytes));
    if (!logAfter.empty()) Log(std::move(logAfter));
    if (bStallHalfway)
        Stall();
    else
        Close();
}

bool CReplyQueue::SendSome(const common::CSocket& socket, const uint8_t* pData, size_t uSize, CItem& item,
                           bool* pbMoved) {
    while (uSize != 0) {
        // The limit is checked before every send, so nothing goes out once it is reached; Blocked
        // turns this false into eReset.
        if (m_u64Sent >= m_u64SendLimit) return false;  // Flush resets the connection
        // Offering no more than the bytes left under the limit stops exactly at it: with a limit
        // of 100, 90 already sent and 50 to go, only 10 are offered.
        size_t uTry = static_cast<size_t>(std::min<uint64_t>(uSize, m_u64SendLimit - m_u64Sent));
        long n = platform::Send(socket.Get(), pData, uTry);
        if (n < 0) {
            uint32_t uError = platform::GetLastSocketError();
            // Would-block is the normal stop; the caller keeps its position and continues on the
            // next Flush.
            if (uError == platform::cuWSAEWOULDBLOCK) return false;
            if (uError == platform::cuWSAECONNRESET) throw common::CConnResetException();
            throw common::CSendException();
        }
        if (n == 0) throw common::CNetworkException("send() succeeded but transferred 0 bytes.");
        *pbMoved = true;
        m_u64Sent += static_cast<uint64_t>(n);
        pData += n;
        uSize -= static_cast<size_t>(n);
        item.u64Done += static_cast<uint64_t>(n);
        m_u64Pending -= static_cast<uint64_t>(n);
    }
    return true;
}

bool CReplyQueue::SendFile(const common::CSocket& socket, CItem& item, bool* pbMoved) {
    while (item.u64Done < item.u64Length) {
        // A new piece is read only after the previous one has gone out completely.
        if (m_uPieceAt == m_Piece.size()) {
            if (!m_File.is_open()) {
                // Unbuffered: the piece is the only copy of the file's bytes.
                m_File.rdbuf()->pubsetbuf(nullptr, 0);
                m_File.open(item.text, std::ios::binary);
                if (!m_File) throw common::CRuntimeError("Cannot read " + item.text);
            }
            // Pieces are cuFilePiece bytes except the last: a 150000-byte range is read as 65536,
            // 65536 and 18928.
            size_t uPiece = static_cast<size_t>(std::min<uint64_t>(cuFilePiece, item.u64Length - item.u64Done));
            m_Piece.resize(uPiece);
            m_File.read(reinterpret_cast<char*>(m_Piece.data()), static_cast<std::streamsize>(uPiece));
            // A file shorter than its queued length ends the connection through this throw instead
            // of sending a short reply.
            if (static_cast<size_t>(m_File.gcount()) != uPiece) throw common::CRuntimeError("Cannot read " + item.text);
            m_uPieceAt = 0;
        }
        size_t uBefore = static_cast<size_t>(item.u64Done);
        bool bAll = SendSome(socket, m_Piece.data() + m_uPieceAt, m_Piece.size() - m_uPieceAt, item, pbMoved);
        // SendSome reports only a bool, so the bytes it took are recovered from how far
        // item.u64Done grew.
        m_uPieceAt += static_cast<size_t>(item.u64Done) - uBefore;
        if (!bAll) return false;
    }
    // Closing and clearing the stream's flags leaves m_File ready for the next file item;
    // releasing the piece memory keeps an idle connection from holding it.
    m_File.close();
    m_File.clear();
    m_Piece.clear();
    m_Piece.shrink_to_fit();
    m_uPieceAt = 0;
    return true;
}

bool CReplyQueue::SendGenerated(const common::CSocket& socket, CItem& item, bool* pbMoved, bool* pbStall) {
    for (;;) {
        if (m_uPieceAt == m_Piece.size()) {
            if (m_bGeneratorDone) break;
            m_Piece.clear();
            m_uPieceAt = 0;
            // The piece arrives cleared but with its capacity kept, as Produce expects.
            m_eGeneratorEnd = item.pGenerator->Produce(m_Piece);
            // Each produced piece adds its real size; SendSome takes it off again as the bytes
            // leave.
            m_u64Pending += m_Piece.size();
            if (m_eGeneratorEnd != IReplyGenerator::EResult::eMore) {
                m_bGeneratorDone = true;
                // From here on PendingBytes holds only the real bytes still to send, not the
                // placeholder weight.
                m_u64Pending -= item.u64Length;
            }
            // An empty piece just loops back to Produce, or ends the loop if it was the last one.
            continue;
        }
        size_t uBefore = static_cast<size_t>(item.u64Done);
        bool bAll = SendSome(socket, m_Piece.data() + m_uPieceAt, m_Piece.size() - m_uPieceAt, item, pbMoved);
        m_uPieceAt += static_cast<size_t>(item.u64Done) - uBefore;
        if (!bAll) return false;
    }
    *pbStall = m_eGeneratorEnd == IReplyGenerator::EResult::eStall;
    // This state belongs to the item at the front only, so it is reset before the next generator's
    // turn.
    m_bGeneratorDone = false;
    m_eGeneratorEnd = IReplyGenerator::EResult::eMore;
    // Everything before and the whole reply have been handed to the socket.
    std::string summary = item.pGenerator->Summary();
    if (!summary.empty()) m_Log.Write(m_Role, m_Peer, summary);
    ReleasePiece();
    return true;
}

// Called while the finished generator is still at the front, so m_Items[1] is the item that comes
// next.
void CReplyQueue::ReleasePiece() {
    m_Piece.clear();
    m_uPieceAt = 0;
    // A generated reply that follows reuses the buffer; otherwise an idle
    // connection keeps none.
    if (m_Items.size() < 2 || m_Items[1].eKind != EKind::eGenerator) m_Piece.shrink_to_fit();
}

CReplyQueue::EState CReplyQueue::Flush(const common::CSocket& socket, bool* pbMoved) {
    while (!m_Items.empty()) {
        CItem& item = m_Items.front();
        switch (item.eKind) {
        case EKind::eBytes: {
            // u64Done is the offset to resume from when an earlier Flush stopped midway through
            // this item.
            size_t uAt = static_cast<size_t>(item.u64Done);
            if (!SendSome(socket, item.bytes.data() + uAt, item.bytes.size() - uAt, item, pbMoved))
                return Blocked();
            break;
        }
        case EKind::eFile:
            if (!SendFile(socket, item, pbMoved)) return Blocked();
            break;
        case EKind::eGenerator: {
            bool bStall = false;
            if (!SendGenerated(socket, item, pbMoved, &bStall)) return Blocked();
            // A stall asked for by the generator drops everything queued after it and ends the
            // queue, as Stall would.
            if (bStall) {
                m_Items.clear();
                m_u64Pending = 0;
                m_bEnded = true;
                return EState::eStall;
            }
            break;
        }
        case EKind::eLog:
            m_Log.Write(m_Role, m_Peer, item.text);
            break;
        // Terminal items are returned without being popped, so every later Flush returns the same
        // ending.
        case EKind::eClose: return EState::eClose;
        case EKind::eReset: return EState::eReset;
        case EKind::eStall: return EState::eStall;
        }
        // Only finished items reach the pop; an item that blocked returned above and stays at the
        // front.
        m_Items.pop_front();
    }
    return EState::eDrained;
}

}  // namespace netd
