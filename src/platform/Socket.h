// Raw IPv4 socket calls behind a portable interface.
//
// Error numbers follow the WinSock numbering the rest of the system reports
// (10054 "Connection reset by peer", ...): every failing call here stores its
// code in a per-thread "last socket error" (the counterpart of
// WSAGetLastError) and returns a failure value; nothing here throws. Where
// the system reports C library errors, the mapping from errno is done in one
// function, SocketErrorFromErrno; the text of each code is SocketErrorText.
//
// Addresses are passed as a u32 in network byte order (first octet at the
// lowest address) and ports in host byte order. Handles are plain integers;
// the net layer wraps them in a move-only owner (net/CSocket.h).
//
// Thread-safety: all functions may be called from any thread; the last socket
// error is per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle cInvalidSocket = -1;

// WinSock error numbers produced by this layer (the complete list of codes
// with a text is in SocketErrorText).
enum : uint32_t {
    cuWSANoError = 0,
    cuWSAEINTR = 10004,
    cuWSAEBADF = 10009,
    cuWSAEACCES = 10013,
    cuWSAEFAULT = 10014,
    cuWSAEINVAL = 10022,
    cuWSAEMFILE = 10024,
    cuWSAEWOULDBLOCK = 10035,
    cuWSAEINPROGRESS = 10036,
    cuWSAEALREADY = 10037,
    cuWSAENOTSOCK = 10038,
    cuWSAEDESTADDRREQ = 10039,
    cuWSAEMSGSIZE = 10040,
    cuWSAEPROTOTYPE = 10041,
    cuWSAENOPROTOOPT = 10042,
    cuWSAEPROTONOSUPPORT = 10043,
    cuWSAESOCKTNOSUPPORT = 10044,
    cuWSAEOPNOTSUPP = 10045,
    cuWSAEPFNOSUPPORT = 10046,
    cuWSAEAFNOSUPPORT = 10047,
    cuWSAEADDRINUSE = 10048,
    cuWSAEADDRNOTAVAIL = 10049,
    cuWSAENETDOWN = 10050,
    cuWSAENETUNREACH = 10051,
    cuWSAENETRESET = 10052,
    cuWSAECONNABORTED = 10053,
    cuWSAECONNRESET = 10054,
    cuWSAENOBUFS = 10055,
    cuWSAEISCONN = 10056,
    cuWSAENOTCONN = 10057,
    cuWSAESHUTDOWN = 10058,
    cuWSAETOOMANYREFS = 10059,
    cuWSAETIMEDOUT = 10060,
    cuWSAECONNREFUSED = 10061,
    cuWSAELOOP = 10062,
    cuWSAENAMETOOLONG = 10063,
    cuWSAEHOSTDOWN = 10064,
    cuWSAEHOSTUNREACH = 10065,
    cuWSAENOTEMPTY = 10066,
    cuWSAEPROCLIM = 10067,
    cuWSAEUSERS = 10068,
    cuWSAEDQUOT = 10069,
    cuWSAESTALE = 10070,
    cuWSAEREMOTE = 10071,
    cuWSASYSNOTREADY = 10091,
    cuWSAVERNOTSUPPORTED = 10092,
    cuWSANOTINITIALISED = 10093,
    cuWSAEDISCON = 10101,
    cuWSAHOST_NOT_FOUND = 11001,
    cuWSANO_DATA = 11004,
};

// Per-thread last socket error (WinSock numbering).
uint32_t GetLastSocketError() noexcept;
void SetLastSocketError(uint32_t code) noexcept;

// The WinSock code that matches a C library error number.
uint32_t SocketErrorFromErrno(int error) noexcept;
// The text of a WinSock code; "Unknown socket error" for codes not listed.
const char* SocketErrorText(uint32_t code) noexcept;

// One area of a scatter/gather transfer.
struct CIoSlice {
    void* pData;
    size_t uLength;
};

// --- creation and options; false / cInvalidSocket on failure ---
SocketHandle CreateTcpSocket() noexcept;  // blocking, not inherited by child processes
SocketHandle CreateUdpSocket() noexcept;
bool CloseSocket(SocketHandle s) noexcept;
bool SetNonBlocking(SocketHandle s, bool bNonBlocking) noexcept;
bool SetNoDelay(SocketHandle s, bool bNoDelay) noexcept;
// SO_LINGER on with 0 seconds: closing resets the connection.
bool SetLingerAbort(SocketHandle s) noexcept;
bool SetReuseAddress(SocketHandle s) noexcept;
bool SetReceiveBufferSize(SocketHandle s, int bytes) noexcept;
bool SetSendBufferSize(SocketHandle s, int bytes) noexcept;

// --- connections ---
// Starts or makes a connection. Returns 0 when connected, -1 on failure. On a
// non-blocking socket a connect still under way fails with cuWSAEWOULDBLOCK,
// as it does with WinSock.
int Connect(SocketHandle s, uint32_t u32IPAddr, uint16_t u16Port) noexcept;

enum class EConnectPoll { ePending, eConnected, eFailed, ePollFailed };
// Waits up to timeoutMs (0: just looks) for a started non-blocking connect.
// eFailed sets the last socket error to the connection's own error (for
// example cuWSAECONNREFUSED); ePollFailed means the readiness check itself
// failed (last socket error set).
EConnectPoll PollConnect(SocketHandle s, int timeoutMs) noexcept;
// Connects a blocking socket, waiting at most timeoutMs (> 0) for the
// connection to be made. Returns 0 when connected, -1 on failure with the
// connection's own error as the last socket error (cuWSAETIMEDOUT when it
// was not made in time).
int ConnectWithTimeout(SocketHandle s, uint32_t u32IPAddr, uint16_t u16Port, int timeoutMs) noexcept;

// Binds and listens; port 0 lets the system choose. Returns the socket and
// the bound port in *pu16BoundPort.
SocketHandle ListenTcp(uint32_t u32IPAddr, uint16_t u16Port, int backlog, uint16_t* pu16BoundPort) noexcept;
// ListenTcp in two steps, for a server that must hold every address before
// any of them takes a connection: a bound socket that does not listen yet
// (nothing is accepted, connects are refused), then its listen.
SocketHandle BindTcp(uint32_t u32IPAddr, uint16_t u16Port, uint16_t* pu16BoundPort) noexcept;
bool StartListening(SocketHandle s, int backlog) noexcept;
// Accepts one connection (blocking unless the listening socket is not).
SocketHandle Accept(SocketHandle listener, uint32_t* pu32PeerIPAddr, uint16_t* pu16PeerPort) noexcept;
bool GetLocalAddress(SocketHandle s, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept;
bool GetPeerAddress(SocketHandle s, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept;

// --- data ---
// Bytes moved (>= 0; 0 from Receive means the peer closed), or -1 with the
// last socket error set (cuWSAEWOULDBLOCK when a non-blocking call would
// wait). Send never raises SIGPIPE. bNoWait makes this one call
// non-blocking on a blocking socket: it moves what it can at once (a send
// may be partial) or fails with cuWSAEWOULDBLOCK.
long SendV(SocketHandle s, const CIoSlice* pSlices, size_t count, bool bNoWait = false) noexcept;
long ReceiveV(SocketHandle s, const CIoSlice* pSlices, size_t count, bool bNoWait = false) noexcept;
long Send(SocketHandle s, const void* pData, size_t len) noexcept;
long Receive(SocketHandle s, void* pData, size_t len) noexcept;

enum EShutdownHow { eShutdownReceive = 0, eShutdownSend = 1, eShutdownBoth = 2 };
bool Shutdown(SocketHandle s, EShutdownHow how) noexcept;

// Readiness wait. Returns 1 when ready, 0 on timeout, -1 on failure. A
// socket with an error or a closed peer counts as ready. timeoutMs < 0 waits
// without limit.
int WaitReadable(SocketHandle s, int timeoutMs) noexcept;
int WaitWritable(SocketHandle s, int timeoutMs) noexcept;

// --- datagrams ---
bool Bind(SocketHandle s, uint32_t u32IPAddr, uint16_t u16Port) noexcept;
long SendTo(SocketHandle s, const void* pData, size_t len, uint32_t u32IPAddr, uint16_t u16Port) noexcept;
long ReceiveFrom(SocketHandle s, void* pData, size_t len, uint32_t* pu32IPAddr, uint16_t* pu16Port) noexcept;
// Waits for a readable datagram socket: whole seconds plus microseconds.
// Returns 1 ready, 0 timeout, -1 failure.
int WaitReadableTimeval(SocketHandle s, long seconds, long microseconds) noexcept;

// --- names ---
// Dotted-decimal (and the other forms the classic address parser accepts)
// into a network-order address; false when the text is not such a form.
bool ParseIPv4Text(const char* pszText, uint32_t* pu32IPAddr) noexcept;
// First IPv4 address of a host name; false (last socket error set to
// cuWSAHOST_NOT_FOUND or cuWSANO_DATA) when there is none.
bool ResolveHostIPv4(const char* pszHostName, uint32_t* pu32IPAddr) noexcept;
// This machine's host name into a buffer of size bytes; false on failure.
bool GetHostName(char* pBuffer, size_t size) noexcept;

}  // namespace platform
