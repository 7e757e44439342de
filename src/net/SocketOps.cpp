#include "net/SocketOps.h"

#include <chrono>
#include <thread>

#include "core/CCommandStatusControl.h"
#include "core/CRuntimeError.h"
#include "core/Win32Error.h"
#include "net/CNetworkException.h"
#include "net/CNoProgressTimer.h"
#include "net/CWSABUFWrapper.h"
#include "platform/Socket.h"

namespace common {

namespace {

constexpr size_t cuMaxSlices = 8;
// Longest wait of one polling round; bounds how late an abort is seen.
constexpr int cnPollRoundMs = 1;

// One send or receive call over the wrapper's pending areas. It never waits:
// the plain variant waits for readiness first, with the no-progress timeout,
// so that a blocking socket cannot hold the caller longer than that.
long TransferOnce(const CSocket& socket, const CWSABUFWrapper& wrapper, bool bSend) noexcept {
    void* pData[cuMaxSlices];
    size_t lengths[cuMaxSlices];
    size_t n = wrapper.GetPendingIo(pData, lengths, cuMaxSlices);
    platform::CIoSlice slices[cuMaxSlices];
    for (size_t i = 0; i < n; ++i) slices[i] = platform::CIoSlice{pData[i], lengths[i]};
    return bSend ? platform::SendV(socket.Get(), slices, n, true) : platform::ReceiveV(socket.Get(), slices, n, true);
}

bool WouldBlock() noexcept { return platform::GetLastSocketError() == platform::cuWSAEWOULDBLOCK; }

// A polled operation found nothing to do: mark the wait and give the
// network up to one round to become ready. Waiting on readiness rather than
// sleeping picks data up as soon as it arrives while still returning in
// time to look at the abort flag.
void WaitOneRound(const CSocket& socket, bool bWrite, CCommandStatusControl* pStatusControl) {
    pStatusControl->BeginNetworkWait();
    int r = bWrite ? platform::WaitWritable(socket.Get(), cnPollRoundMs) : platform::WaitReadable(socket.Get(), cnPollRoundMs);
    if (r < 0) std::this_thread::sleep_for(std::chrono::milliseconds(cnPollRoundMs));
}

void ThrowIfAborted(CCommandStatusControl* pStatusControl, const char* pszText) {
    if (pStatusControl != nullptr && pStatusControl->IsAbortRequested())
        throw CSocketCommandAbortedByCallerException(pszText);
}

// Built before any other socket call so the exception shows this failure's code.
[[noreturn]] void ThrowTransferFailure(bool bSend) {
    if (platform::GetLastSocketError() == platform::cuWSAECONNRESET) throw CConnResetException();
    if (bSend) throw CSendException();
    throw CRecvException();
}

[[noreturn]] void ThrowTransferTimedOut(bool bSend) {
    SetLastSocketErrorTimedOut();
    ThrowTransferFailure(bSend);
}

// Plain variant: waits until the socket is ready for the next call or the
// operation has made no progress for the timeout.
void WaitReadyOrThrow(const CSocket& socket, bool bSend, const CNoProgressTimer& timer) {
    int remainingMs = timer.RemainingMs();
    int r = remainingMs == 0 ? 0
            : bSend          ? platform::WaitWritable(socket.Get(), remainingMs)
                             : platform::WaitReadable(socket.Get(), remainingMs);
    if (r == 0) ThrowTransferTimedOut(bSend);
    if (r < 0) ThrowTransferFailure(bSend);
}

// One send or receive until everything the wrapper describes has moved.
// Returns false when nothing was pending.
bool Transfer(const CSocket& socket, CWSABUFWrapper& wrapper, bool bSend, CCommandStatusControl* pStatusControl) {
    const char* pszAborted = bSend ? cszSendAborted : cszReceiveAborted;
    CNoProgressTimer timer;
    void* pData;
    size_t length;
    for (;;) {
        bool bPending = bSend ? wrapper.GetPendingIo(&pData, &length, 1) != 0 : wrapper.IsReceivePending();
        if (!bPending) return false;
        if (pStatusControl == nullptr) WaitReadyOrThrow(socket, bSend, timer);
        long r = TransferOnce(socket, wrapper, bSend);
        if (r > 0) {
            timer.Progress();
            if (pStatusControl) pStatusControl->EndNetworkWait();
            if (bSend ? wrapper.CompleteSend(static_cast<uint32_t>(r)) : wrapper.CompleteReceive(static_cast<uint32_t>(r)))
                return true;
        } else if (r == 0) {
            if (bSend) throw CNetworkException("DoBlockingSend() : send() succeeded but transferred 0 bytes.");
            throw CPeerGracefullyClosedConnectionCommException();
        } else if (!WouldBlock()) {
            ThrowTransferFailure(bSend);
        } else if (timer.Expired()) {
            ThrowTransferTimedOut(bSend);
        } else if (pStatusControl != nullptr) {
            WaitOneRound(socket, bSend, pStatusControl);
        }
        // Plain and would block: readiness was reported but the data went
        // elsewhere; wait again with what is left of the timeout.
        ThrowIfAborted(pStatusControl, pszAborted);
    }
}

}  // namespace

CSocket StartNonBlockingConnect(const CIPAddrPort& endpoint) {
    CSocket socket(platform::CreateTcpSocket());
    if (!socket) throw CNetworkException("WSASocket() failed to create session socket");
    if (!platform::SetNonBlocking(socket.Get(), true)) throw CNetworkException("Failed to set socket to non-blocking");
    // Requests are single writes; sending them at once avoids a delayed-ACK stall.
    platform::SetNoDelay(socket.Get(), true);
    if (platform::Connect(socket.Get(), endpoint.m_u32IPAddr, endpoint.m_u16Port) != 0 && !WouldBlock())
        throw CConnectException("Failed to connect to " + endpoint.ToString());
    return socket;
}

bool PollNonBlockingConnect(const CSocket& socket) {
    switch (platform::PollConnect(socket.Get(), 0)) {
        case platform::EConnectPoll::eConnected: return true;
        case platform::EConnectPoll::ePending: return false;
        case platform::EConnectPoll::eFailed: break;
        case platform::EConnectPoll::ePollFailed:
            // Reported as a system failure of the poll, not as a refused connect.
            SetLastWin32Error(platform::GetLastSocketError());
            throw CErrorCodeException("select failed:", eErrorKindWin32, 0);
    }
    // The failed connect's own code (connection refused on loopback).
    if (platform::GetLastSocketError() == 0) platform::SetLastSocketError(platform::cuWSAECONNREFUSED);
    throw CConnectException("Failed to connect");
}

[[noreturn]] void ThrowConnectTimedOut(const CIPAddrPort& endpoint) {
    SetLastSocketErrorTimedOut();
    throw CConnectException("Failed to connect to " + endpoint.ToString());
}

CSocket DoBlockingConnect(const CIPAddrPort& endpoint, CCommandStatusControl* pStatusControl) {
    if (pStatusControl == nullptr) {
        CSocket socket(platform::CreateTcpSocket());
        if (!socket) throw CNetworkException("socket() failed to create session socket");
        platform::SetNoDelay(socket.Get(), true);
        const int timeoutMs = CNoProgressTimer::ForConnect().RemainingMs();
        if (platform::ConnectWithTimeout(socket.Get(), endpoint.m_u32IPAddr, endpoint.m_u16Port, timeoutMs) != 0)
            throw CConnectException("Failed to connect to " + endpoint.ToString());
        return socket;
    }
    ThrowIfAborted(pStatusControl, cszConnectAborted);
    CNoProgressTimer timer = CNoProgressTimer::ForConnect();
    CSocket socket = StartNonBlockingConnect(endpoint);
    while (!PollNonBlockingConnect(socket)) {
        ThrowIfAborted(pStatusControl, cszConnectAborted);
        if (timer.Expired()) ThrowConnectTimedOut(endpoint);
        pStatusControl->BeginNetworkWait();
        platform::WaitWritable(socket.Get(), cnPollRoundMs);
    }
    pStatusControl->EndNetworkWait();
    return socket;
}

void DoBlockingSend(const CSocket& socket, CWSABUFWrapper& wrapper, CCommandStatusControl* pStatusControl) {
    ThrowIfAborted(pStatusControl, cszSendAborted);
    wrapper.BeginSend();
    if (!Transfer(socket, wrapper, true, pStatusControl)) wrapper.CompleteSend(0);  // an empty message: nothing to send
}

void DoBlockingReceive(const CSocket& socket, CWSABUFWrapper& wrapper, CCommandStatusControl* pStatusControl) {
    ThrowIfAborted(pStatusControl, cszReceiveAborted);
    // Nothing was missing (for example a message complete among left-over bytes).
    if (!Transfer(socket, wrapper, false, pStatusControl)) wrapper.CompleteReceive(0);
}

size_t DoBlockingReceiveSome(const CSocket& socket, void* p, size_t uLength) {
    const platform::CIoSlice slice{p, uLength};
    CNoProgressTimer timer;
    for (bool bWait = false;; bWait = true) {
        // First without a wait: under load the bytes are usually there.
        if (bWait) WaitReadyOrThrow(socket, false, timer);
        const long r = platform::ReceiveV(socket.Get(), &slice, 1, true);
        if (r > 0) return size_t(r);
        if (r == 0) throw CPeerGracefullyClosedConnectionCommException();
        if (!WouldBlock()) ThrowTransferFailure(false);
        if (bWait && timer.Expired()) ThrowTransferTimedOut(false);
    }
}

void DoBlockingConnectionShutdown(const CSocket& socket, CWSABUFWrapper& wrapper, CCommandStatusControl* pStatusControl) {
    ThrowIfAborted(pStatusControl, cszShutdownAborted);
    if (!platform::Shutdown(socket.Get(), platform::eShutdownSend))
        throw CNetworkException("DoBlockingConnectionShutdown() : shutdown() failed");
    const uint32_t uDrainSize = wrapper.GetSizeOfDataBuffer() != 0 ? wrapper.GetSizeOfDataBuffer() : 512;
    CNoProgressTimer timer;
    // Once the reply is read a peer has little left to say; one that keeps
    // sending (a broken or hostile server streaming without end) is not
    // waited for: the caller's close then resets the connection.
    uint64_t u64Drained = 0;
    for (;;) {
        if (u64Drained > cuMaxShutdownDrainBytes) {
            SetSocketToAbortWhenClosed(socket);
            break;
        }
        wrapper.Reset();
        wrapper.PrepareToReceive(uDrainSize);
        const CWSABUF& area = wrapper.GetCurrentWSABUF();
        if (pStatusControl == nullptr) {
            // A peer that neither sends nor closes ends the drain as a failure.
            int remainingMs = timer.RemainingMs();
            int ready = remainingMs == 0 ? 0 : platform::WaitReadable(socket.Get(), remainingMs);
            if (ready == 0) SetLastSocketErrorTimedOut();
            if (ready <= 0) throw CNetworkException("DoBlockingConnectionShutdown() : recv() failed");
        }
        long r = platform::Receive(socket.Get(), area.buf, area.len);
        if (r > 0) u64Drained += uint64_t(r);
        if (pStatusControl == nullptr) {
            if (r == 0) break;
            if (r < 0) throw CNetworkException("DoBlockingConnectionShutdown() : recv() failed");
            timer.Progress();
            continue;
        }
        // Polled: stop at the first round that brings nothing.
        if (r <= 0) break;
        ThrowIfAborted(pStatusControl, cszShutdownAborted);
        pStatusControl->BeginNetworkWait();
        std::this_thread::sleep_for(std::chrono::milliseconds(cnPollRoundMs));
    }
    wrapper.Reset();
    if (pStatusControl) pStatusControl->EndNetworkWait();
}

void SetSocketToAbortWhenClosed(const CSocket& socket) {
    // Only used on the way out of an aborted command; a failure leaves the
    // ordinary close, which is still correct.
    platform::SetLingerAbort(socket.Get());
}

bool GetSocketLocalIPAddrPort(const CSocket& socket, CIPAddrPort* pOut) noexcept {
    return platform::GetLocalAddress(socket.Get(), &pOut->m_u32IPAddr, &pOut->m_u16Port);
}

bool GetSocketPeerIPAddrPort(const CSocket& socket, CIPAddrPort* pOut) noexcept {
    return platform::GetPeerAddress(socket.Get(), &pOut->m_u32IPAddr, &pOut->m_u16Port);
}

}  // namespace common
