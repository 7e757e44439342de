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
    if (bytes.empty() || m_bEnded) return;
    m_u64Pending += bytes.size();
    m_Items.push_back(CItem{EKind::eBytes, std::move(bytes), {}, 0, 0});
}

void CReplyQueue::AddFile(std::string path, uint64_t uLength) {
    if (uLength == 0 || m_bEnded) return;
    m_u64Pending += uLength;
    m_Items.push_back(CItem{EKind::eFile, {}, std::move(path), uLength, 0});
}

void CReplyQueue::Log(std::string text) {
    if (!m_bEnded) m_Items.push_back(CItem{EKind::eLog, {}, std::move(text), 0, 0});
}

void CReplyQueue::End(EKind eKind) {
    if (m_bEnded) return;
    m_Items.push_back(CItem{eKind, {}, {}, 0, 0});
    m_bEnded = true;
}

void CReplyQueue::Close() { End(EKind::eClose); }
void CReplyQueue::Reset() { End(EKind::eReset); }
void CReplyQueue::Stall() { End(EKind::eStall); }

void CReplyQueue::AddLast(std::vector<uint8_t> bytes, bool bStallHalfway, std::string logAfter) {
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
        long n = platform::Send(socket.Get(), pData, uSize);
        if (n < 0) {
            uint32_t uError = platform::GetLastSocketError();
            if (uError == platform::cuWSAEWOULDBLOCK) return false;
            if (uError == platform::cuWSAECONNRESET) throw common::CConnResetException();
            throw common::CSendException();
        }
        if (n == 0) throw common::CNetworkException("send() succeeded but transferred 0 bytes.");
        *pbMoved = true;
        pData += n;
        uSize -= static_cast<size_t>(n);
        item.u64Done += static_cast<uint64_t>(n);
        m_u64Pending -= static_cast<uint64_t>(n);
    }
    return true;
}

bool CReplyQueue::SendFile(const common::CSocket& socket, CItem& item, bool* pbMoved) {
    while (item.u64Done < item.u64Length) {
        if (m_uPieceAt == m_Piece.size()) {
            if (!m_File.is_open()) {
                // Unbuffered: the piece is the only copy of the file's bytes.
                m_File.rdbuf()->pubsetbuf(nullptr, 0);
                m_File.open(item.text, std::ios::binary);
                if (!m_File) throw common::CRuntimeError("Cannot read " + item.text);
            }
            size_t uPiece = static_cast<size_t>(std::min<uint64_t>(cuFilePiece, item.u64Length - item.u64Done));
            m_Piece.resize(uPiece);
            m_File.read(reinterpret_cast<char*>(m_Piece.data()), static_cast<std::streamsize>(uPiece));
            if (static_cast<size_t>(m_File.gcount()) != uPiece) throw common::CRuntimeError("Cannot read " + item.text);
            m_uPieceAt = 0;
        }
        size_t uBefore = static_cast<size_t>(item.u64Done);
        bool bAll = SendSome(socket, m_Piece.data() + m_uPieceAt, m_Piece.size() - m_uPieceAt, item, pbMoved);
        m_uPieceAt += static_cast<size_t>(item.u64Done) - uBefore;
        if (!bAll) return false;
    }
    m_File.close();
    m_File.clear();
    m_Piece.clear();
    m_Piece.shrink_to_fit();
    m_uPieceAt = 0;
    return true;
}

CReplyQueue::EState CReplyQueue::Flush(const common::CSocket& socket, bool* pbMoved) {
    while (!m_Items.empty()) {
        CItem& item = m_Items.front();
        switch (item.eKind) {
        case EKind::eBytes: {
            size_t uAt = static_cast<size_t>(item.u64Done);
            if (!SendSome(socket, item.bytes.data() + uAt, item.bytes.size() - uAt, item, pbMoved))
                return EState::eBlocked;
            break;
        }
        case EKind::eFile:
            if (!SendFile(socket, item, pbMoved)) return EState::eBlocked;
            break;
        case EKind::eLog:
            m_Log.Write(m_Role, m_Peer, item.text);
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
