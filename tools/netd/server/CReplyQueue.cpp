/*
 * Keeps what one connection still has to send and sends it as the socket allows. Sessions append
 * items (bytes, file ranges, generators, log lines, one end marker) and Flush walks them front to
 * back until the socket would block, the turn's budget is used or the send limit is hit. File
 * ranges and generated replies go through the one shared piece, whose spans SendPiece gathers into
 * vectored sends and resumes at m_uSpan/m_uSpanAt after a partial send. m_u64Pending counts bytes
 * still to send, and m_bEnded refuses new items once an end is queued.
 */
#include "server/CReplyQueue.h"

#include <algorithm>
#include <cstdio>

#include "core/CRuntimeError.h"
#include "net/CNetworkException.h"
#include "platform/Socket.h"
#include "server/CRequestLog.h"

namespace netd {

CReplyQueue::CReplyQueue(CRequestLog& log, std::string role, const common::CIPAddrPort& peer)
    : m_Log(log), m_Role(std::move(role)), m_Peer(peer) {}

// An empty reply is dropped, and after Close, Reset or Stall nothing is queued, since FlushItems
// stops at the end marker and could never reach it.
void CReplyQueue::Add(std::vector<uint8_t> bytes) {
    if (bytes.empty() || m_bEnded) return;
    m_u64Pending += bytes.size();
    m_Items.push_back(CItem{EKind::eBytes, std::move(bytes), {}, 0, 0});
}

void CReplyQueue::AddFile(std::string path, uint64_t uLength) {
    if (uLength == 0 || m_bEnded) return;
    m_u64Pending += uLength;
    m_Items.push_back(CItem{EKind::eFile, {}, std::move(path), uLength, 0});
}

// The weight is counted now. SendGenerated later adds each piece's real size and removes the
// weight once the last piece is made. Example: weight 1 MiB and a 40 KiB first piece give 1 MiB +
// 40 KiB, and 1 MiB once it is sent.
void CReplyQueue::AddGenerator(std::unique_ptr<IReplyGenerator> pGenerator, uint64_t u64Weight) {
    if (!pGenerator || m_bEnded) return;
    m_u64Pending += u64Weight;
    CItem item{EKind::eGenerator, {}, {}, u64Weight, 0};
    item.pGenerator = std::move(pGenerator);
    m_Items.push_back(std::move(item));
}

void CReplyQueue::Log(std::string text, ELogLevel eLevel) {
    if (m_bEnded) return;
    m_Items.push_back(CItem{EKind::eLog, {}, std::move(text), 0, 0});
    m_Items.back().eLevel = eLevel;
}

// Only connections that carried file blocks get a traffic line; 1.5 seconds prints as "1.500".
void CReplyQueue::LogTraffic(double seconds) {
    if (m_u64Blocks == 0) return;
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", seconds);
    m_Log.Write(ELogLevel::eInfo, m_Role, m_Peer,
                "traffic replies=" + std::to_string(m_u64BlockReplies) + " blocks=" + std::to_string(m_u64Blocks) +
                    " bytes=" + std::to_string(m_u64Sent) + " seconds=" + duration);
}

// The first end queued wins; later calls are ignored.
void CReplyQueue::End(EKind eKind) {
    if (m_bEnded) return;
    m_Items.push_back(CItem{eKind, {}, {}, 0, 0});
    m_bEnded = true;
}

void CReplyQueue::Close() { End(EKind::eClose); }
void CReplyQueue::Reset() { End(EKind::eReset); }
void CReplyQueue::Stall() { End(EKind::eStall); }

// With bStallHalfway, 101 bytes are cut to 50. The log line is queued after the bytes, so it is
// written only once they have gone to the socket.
void CReplyQueue::AddLast(std::vector<uint8_t> bytes, bool bStallHalfway, std::string logAfter) {
    if (bStallHalfway) bytes.resize(bytes.size() / 2);
    Add(std::move(bytes));
    if (!logAfter.empty()) Log(std::move(logAfter));
    if (bStallHalfway)
        Stall();
    else
        Close();
}

// Walks the spans, subtracting each length until one covers what is left, then cuts it and drops
// the rest. Example: spans of 10 and 20 with Truncate(15) leave 10 and 5. Truncate(0) drops every
// span. A length past the total changes nothing.
void CReplyPiece::Truncate(uint64_t u64Length) {
    for (size_t u = 0; u < m_Spans.size(); ++u) {
        if (m_Spans[u].uLength >= u64Length) {
            m_Spans[u].uLength = static_cast<size_t>(u64Length);
            m_Spans.resize(u64Length == 0 ? u : u + 1);
            return;
        }
        u64Length -= m_Spans[u].uLength;
    }
}

uint64_t CReplyPiece::Size() const noexcept {
    uint64_t u64Size = 0;
    for (const CSpan& span : m_Spans) u64Size += span.uLength;
    return u64Size;
}

void CReplyPiece::Release() noexcept {
    m_Spans = {};
    m_Bytes = {};
}

// The buffer is kept while items remain, because a partly sent piece still lives in it.
void CReplyQueue::Trim() noexcept {
    if (m_Items.empty()) m_Piece.Release();
}

// The send limit is checked first, so reaching both it and the budget yields a reset. Otherwise,
// with neither reached, the socket is what stopped.
CReplyQueue::EState CReplyQueue::Stopped() const noexcept {
    if (m_u64Sent >= m_u64SendLimit) return EState::eReset;
    return m_u64Sent >= m_u64FlushStop ? EState::eYield : EState::eBlocked;
}

// A send of zero bytes is thrown rather than counted, since the cursors would not move and the
// send loops would retry the same bytes forever.
void CReplyQueue::Sent(CItem& item, long n) {
    if (n < 0) {
        uint32_t uError = platform::GetLastSocketError();
        if (uError == platform::cuWSAECONNRESET) throw common::CConnResetException();
        throw common::CSendException();
    }
    if (n == 0) throw common::CNetworkException("send() succeeded but transferred 0 bytes.");
    m_u64Sent += static_cast<uint64_t>(n);
    item.u64Done += static_cast<uint64_t>(n);
    m_u64Pending -= static_cast<uint64_t>(n);
}

// Each send is capped by the room left under the send limit but not by the budget, so one call may
// go past the budget. The loop check then stops before the next send, which is why the budget is
// only "about".
bool CReplyQueue::SendBytes(const common::CSocket& socket, CItem& item) {
    while (item.u64Done < item.bytes.size()) {
        if (m_u64Sent >= std::min(m_u64SendLimit, m_u64FlushStop)) return false;
        const size_t uAt = static_cast<size_t>(item.u64Done);
        size_t uTry = static_cast<size_t>(std::min<uint64_t>(item.bytes.size() - uAt, m_u64SendLimit - m_u64Sent));
        long n = platform::Send(socket.Get(), item.bytes.data() + uAt, uTry);
        if (n < 0 && platform::GetLastSocketError() == platform::cuWSAEWOULDBLOCK) return false;
        Sent(item, n);
    }
    return true;
}

// Gathers up to 64 spans from the cursor, the first one skipping the m_uSpanAt bytes already sent,
// capped by the room under the send limit. After the send the cursor moves forward by n across
// spans. Example: spans 100 and 200 and n = 150 leave m_uSpan = 1 and m_uSpanAt = 50.
bool CReplyQueue::SendPiece(const common::CSocket& socket, CItem& item) {
    // Slices per send call (what one gather call takes).
    constexpr size_t cuMaxSlices = 64;
    const std::vector<CReplyPiece::CSpan>& spans = m_Piece.m_Spans;
    while (m_uSpan < spans.size()) {
        if (m_u64Sent >= std::min(m_u64SendLimit, m_u64FlushStop)) return false;
        uint64_t u64Room = m_u64SendLimit - m_u64Sent;
        platform::CIoSlice slices[cuMaxSlices];
        size_t uSlices = 0;
        for (size_t u = m_uSpan; u < spans.size() && uSlices < cuMaxSlices && u64Room != 0; ++u) {
            const size_t uSkip = u == m_uSpan ? m_uSpanAt : 0;
            const size_t uLength = static_cast<size_t>(std::min<uint64_t>(spans[u].uLength - uSkip, u64Room));
            slices[uSlices++] = platform::CIoSlice{m_Piece.m_Bytes.data() + spans[u].uAt + uSkip, uLength};
            u64Room -= uLength;
        }
        long n = uSlices == 1 ? platform::Send(socket.Get(), slices[0].pData, slices[0].uLength)
                              : platform::SendV(socket.Get(), slices, uSlices);
        if (n < 0 && platform::GetLastSocketError() == platform::cuWSAEWOULDBLOCK) return false;
        Sent(item, n);
        for (size_t uLeft = static_cast<size_t>(n); uLeft != 0;) {
            const size_t uTake = std::min(uLeft, spans[m_uSpan].uLength - m_uSpanAt);
            uLeft -= uTake;
            m_uSpanAt += uTake;
            if (m_uSpanAt == spans[m_uSpan].uLength) {
                ++m_uSpan;
                m_uSpanAt = 0;
            }
        }
    }
    // Spans and cursor are reset only once every span is out, so the next piece starts fresh.
    m_Piece.Clear();
    m_uSpan = 0;
    m_uSpanAt = 0;
    return true;
}

// The previous piece must be fully out before the next is read, so only one piece is held. A 150
// KiB range is read as 64, 64 and 22 KiB. A short read, such as from a file shorter than its
// range, throws.
bool CReplyQueue::SendFile(const common::CSocket& socket, CItem& item) {
    for (;;) {
        if (!SendPiece(socket, item)) return false;
        if (item.u64Done == item.u64Length) break;
        if (!m_File.is_open()) {
            // Unbuffered: the piece is the only copy of the file's bytes.
            m_File.rdbuf()->pubsetbuf(nullptr, 0);
            m_File.open(item.text, std::ios::binary);
            if (!m_File) throw common::CRuntimeError("Cannot read " + item.text);
        }
        const size_t uPiece = static_cast<size_t>(std::min<uint64_t>(cuFilePiece, item.u64Length - item.u64Done));
        m_File.read(reinterpret_cast<char*>(m_Piece.Buffer(uPiece)), static_cast<std::streamsize>(uPiece));
        if (static_cast<size_t>(m_File.gcount()) != uPiece) throw common::CRuntimeError("Cannot read " + item.text);
        m_Piece.Send(0, uPiece);
    }
    // clear resets the stream's error flags so the next file item can open it again.
    m_File.close();
    m_File.clear();
    return true;
}

// A piece is asked for only after the previous one went out. Once the generator reports an end,
// its weight leaves m_u64Pending and only the real piece sizes remain counted.
bool CReplyQueue::SendGenerated(const common::CSocket& socket, CItem& item, bool* pbStall) {
    for (;;) {
        if (!SendPiece(socket, item)) return false;
        if (m_bGeneratorDone) break;
        m_eGeneratorEnd = item.pGenerator->Produce(m_Piece);
        m_u64Pending += m_Piece.Size();
        if (m_eGeneratorEnd != IReplyGenerator::EResult::eMore) {
            m_bGeneratorDone = true;
            m_u64Pending -= item.u64Length;
        }
    }
    *pbStall = m_eGeneratorEnd == IReplyGenerator::EResult::eStall;
    // Reset so that the next generator item starts producing again.
    m_bGeneratorDone = false;
    m_eGeneratorEnd = IReplyGenerator::EResult::eMore;
    // Everything before and the whole reply have been handed to the socket.
    if (const uint64_t u64Blocks = item.pGenerator->FileBlocks()) {
        ++m_u64BlockReplies;
        m_u64Blocks += u64Blocks;
    }
    std::string summary = item.pGenerator->Summary();
    if (!summary.empty()) m_Log.Write(item.pGenerator->SummaryLevel(), m_Role, m_Peer, summary);
    return true;
}

CReplyQueue::EState CReplyQueue::Flush(const common::CSocket& socket, uint64_t u64Budget, uint64_t* pu64Moved) {
    const uint64_t u64Before = m_u64Sent;
    // Saturates instead of overflowing, so a budget of UINT64_MAX means no budget.
    m_u64FlushStop = u64Budget > UINT64_MAX - m_u64Sent ? UINT64_MAX : m_u64Sent + u64Budget;
    const EState eState = FlushItems(socket);
    *pu64Moved = m_u64Sent - u64Before;
    return eState;
}

// An item is popped only once it is fully handled. End markers are returned without being popped,
// so later flushes report the same end again.
CReplyQueue::EState CReplyQueue::FlushItems(const common::CSocket& socket) {
    while (!m_Items.empty()) {
        CItem& item = m_Items.front();
        switch (item.eKind) {
        case EKind::eBytes:
            if (!SendBytes(socket, item)) return Stopped();
            break;
        case EKind::eFile:
            if (!SendFile(socket, item)) return Stopped();
            break;
        case EKind::eGenerator: {
            bool bStall = false;
            if (!SendGenerated(socket, item, &bStall)) return Stopped();
            // A stall requested by the generator drops everything queued after it and ends the
            // queue, like Stall.
            if (bStall) {
                m_Items.clear();
                m_u64Pending = 0;
                m_bEnded = true;
                return EState::eStall;
            }
            break;
        }
        case EKind::eLog:
            m_Log.Write(item.eLevel, m_Role, m_Peer, item.text);
            break;
        case EKind::eClose: return EState::eClose;
        case EKind::eReset: return EState::eReset;
        case EKind::eStall: return EState::eStall;
        }
        m_Items.pop_front();
    }
    return EState::eDrained;
}

}  // namespace netd
