// Connect, send, receive and graceful shutdown on a TCP socket.
//
// Each operation has two variants chosen by the status control argument:
// - nullptr: plain blocking calls on a blocking socket; cannot be aborted.
// - a control: polled calls on a non-blocking socket (DoBlockingConnect with
//   a control returns one). The control's abort request is looked at before
//   the first network call and after every round of at most about 1 ms;
//   when set, CSocketCommandAbortedByCallerException is thrown and nothing
//   more is sent or received. While a call would block, BeginNetworkWait is
//   called; once data moves or the connection is made, EndNetworkWait.
//
// Failures: CNetworkException and subclasses (CConnectException,
// CConnResetException for a reset, CSendException, CRecvException,
// CPeerGracefullyClosedConnectionCommException when the peer closed during
// a receive) carrying the WinSock code; malformed length prefixes are
// CRuntimeError "ProtocolError - ...". Nothing is retried here.
//
// No endless wait: a connect that has not completed within the process-wide
// connect timeout (or the no-progress timeout when that is shorter), or a
// send, receive or drain that has moved no byte for the no-progress timeout
// (net/CNoProgressTimer.h), fails with the operation's usual exception
// carrying WinSock 10060 "Connection timed out" (CConnectException "Failed
// to connect to <endpoint>", CSendException, CRecvException, CNetworkException
// "DoBlockingConnectionShutdown() : recv() failed"). Each byte moved restarts
// the clock. The plain variant waits for readiness with that timeout before
// each call and never blocks inside one.
//
// All operations run on the calling thread; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "net/CIPAddrPort.h"
#include "net/CSocket.h"

namespace common {

class CCommandStatusControl;
class CWSABUFWrapper;

// A connected TCP socket to the endpoint. Plain: "socket() failed to create
// session socket", CConnectException "Failed to connect to <endpoint>".
// Polled (non-blocking socket returned): "WSASocket() failed to create
// session socket", "Failed to set socket to non-blocking",
// CConnectException "Failed to connect to <endpoint>" / "Failed to connect",
// abort "connect aborted". Either fails once the connect has not completed
// within the connect timeout (CNoProgressTimer::ForConnect).
CSocket DoBlockingConnect(const CIPAddrPort& endpoint, CCommandStatusControl* pStatusControl);

// Sends everything appended to the wrapper since its last reset, then
// resets it. Abort: "network send aborted by caller".
void DoBlockingSend(const CSocket& socket, CWSABUFWrapper& wrapper, CCommandStatusControl* pStatusControl);

// Receives what the wrapper was prepared for: the bytes given to
// PrepareToReceive / SetExternalReceiveAreaAndSize, or one complete
// length-prefixed message. Returns at once when nothing is missing (for
// example a message already complete among left-over bytes). Abort:
// "network receive aborted by caller".
void DoBlockingReceive(const CSocket& socket, CWSABUFWrapper& wrapper, CCommandStatusControl* pStatusControl);

// Receives at least one and at most uLength bytes into p on a plain
// (blocking) socket: what is waiting, without a wait when something is.
// Fails as DoBlockingReceive does (peer close, error, no progress within the
// timeout). Returns the bytes received.
size_t DoBlockingReceiveSome(const CSocket& socket, void* p, size_t uLength);

// Bytes a shutdown drains at most.
inline constexpr uint32_t cuMaxShutdownDrainBytes = 64 * 1024;

// Shuts the sending direction down and drains what the peer still sends
// (plain: until the peer closes; polled: until nothing is waiting), but no
// more than about cuMaxShutdownDrainBytes: a peer that sends more is left
// (the socket is set to reset when closed) and the call returns as for a
// peer that closed. The socket stays open. Abort: "network connection
// shutdown aborted by caller".
void DoBlockingConnectionShutdown(const CSocket& socket, CWSABUFWrapper& wrapper, CCommandStatusControl* pStatusControl);

// Linger on with 0 seconds: closing the socket resets the connection.
void SetSocketToAbortWhenClosed(const CSocket& socket);

// --- pieces for commands that run their own connect loop ---

// A non-blocking TCP socket with a connect to the endpoint under way (or
// already made). Failures as for the polled DoBlockingConnect.
CSocket StartNonBlockingConnect(const CIPAddrPort& endpoint);
// One zero-timeout look at a connect started by StartNonBlockingConnect:
// true when connected, false while pending; a refused or failed connect
// throws CConnectException "Failed to connect".
bool PollNonBlockingConnect(const CSocket& socket);
// The failure of a connect loop whose timer (CNoProgressTimer::ForConnect,
// made before the connect starts) has expired:
// CConnectException "Failed to connect to <endpoint>" with WinSock 10060.
[[noreturn]] void ThrowConnectTimedOut(const CIPAddrPort& endpoint);
// The socket's local endpoint; false when it has none or it is not IPv4.
bool GetSocketLocalIPAddrPort(const CSocket& socket, CIPAddrPort* pOut) noexcept;
bool GetSocketPeerIPAddrPort(const CSocket& socket, CIPAddrPort* pOut) noexcept;

}  // namespace common
