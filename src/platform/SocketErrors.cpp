// The portable half of the socket layer's error reporting, shared by every
// backend: the per-thread last socket error, the errno mapping and the texts.
#include <cerrno>

#include "platform/Socket.h"

namespace platform {

namespace {

// Each thread gets its own copy, starting at 0 (cuWSANoError). A code set in one thread is never
// seen by GetLastSocketError in another.
thread_local uint32_t tl_uLastSocketError = 0;

// Several errno values can share one code, such as EPERM and EACCES, ENFILE and EMFILE, or ENOMEM
// and ENOBUFS. That is why the mapping is a list of pairs and not one row per code.
struct CErrnoCode {
    int nErrno;
    uint32_t uCode;
};

// A table rather than a switch: some names share a number on one C library
// (EAGAIN and EWOULDBLOCK on Linux) and are apart on another, and some exist
// on one only.
constexpr CErrnoCode cErrnoCodes[] = {
    {0, cuWSANoError},
    {EINTR, cuWSAEINTR},
    {EBADF, cuWSAEBADF},
    {EACCES, cuWSAEACCES},
    {EPERM, cuWSAEACCES},
    {EFAULT, cuWSAEFAULT},
    {EINVAL, cuWSAEINVAL},
    {EMFILE, cuWSAEMFILE},
    {ENFILE, cuWSAEMFILE},
    {EAGAIN, cuWSAEWOULDBLOCK},
    {EWOULDBLOCK, cuWSAEWOULDBLOCK},
    {EINPROGRESS, cuWSAEINPROGRESS},
    {EALREADY, cuWSAEALREADY},
    {ENOTSOCK, cuWSAENOTSOCK},
    {EDESTADDRREQ, cuWSAEDESTADDRREQ},
    {EMSGSIZE, cuWSAEMSGSIZE},
    {EPROTOTYPE, cuWSAEPROTOTYPE},
    {ENOPROTOOPT, cuWSAENOPROTOOPT},
    {EPROTONOSUPPORT, cuWSAEPROTONOSUPPORT},
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, cuWSAESOCKTNOSUPPORT},
#endif
    {EOPNOTSUPP, cuWSAEOPNOTSUPP},
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, cuWSAEPFNOSUPPORT},
#endif
    {EAFNOSUPPORT, cuWSAEAFNOSUPPORT},
    {EADDRINUSE, cuWSAEADDRINUSE},
    {EADDRNOTAVAIL, cuWSAEADDRNOTAVAIL},
    {ENETDOWN, cuWSAENETDOWN},
    {ENETUNREACH, cuWSAENETUNREACH},
    {ENETRESET, cuWSAENETRESET},
    {ECONNABORTED, cuWSAECONNABORTED},
    {ECONNRESET, cuWSAECONNRESET},
    {ENOBUFS, cuWSAENOBUFS},
    {ENOMEM, cuWSAENOBUFS},
    {EISCONN, cuWSAEISCONN},
    {ENOTCONN, cuWSAENOTCONN},
    {EPIPE, cuWSAESHUTDOWN},  // writing after our own or the peer's shutdown
#ifdef ESHUTDOWN
    {ESHUTDOWN, cuWSAESHUTDOWN},
#endif
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, cuWSAETOOMANYREFS},
#endif
    {ETIMEDOUT, cuWSAETIMEDOUT},
    {ECONNREFUSED, cuWSAECONNREFUSED},
    {ELOOP, cuWSAELOOP},
    {ENAMETOOLONG, cuWSAENAMETOOLONG},
#ifdef EHOSTDOWN
    {EHOSTDOWN, cuWSAEHOSTDOWN},
#endif
    {EHOSTUNREACH, cuWSAEHOSTUNREACH},
    {ENOTEMPTY, cuWSAENOTEMPTY},
#ifdef EUSERS
    {EUSERS, cuWSAEUSERS},
#endif
#ifdef EDQUOT
    {EDQUOT, cuWSAEDQUOT},
#endif
#ifdef ESTALE
    {ESTALE, cuWSAESTALE},
#endif
#ifdef EREMOTE
    {EREMOTE, cuWSAEREMOTE},
#endif
};

// The codes here are the plain numbers of the Socket.h enum. A code added there without a row here
// reads as "Unknown socket error".
struct CSocketErrorText {
    uint32_t uCode;
    const char* pText;
};

constexpr CSocketErrorText cSocketErrorTexts[] = {
    {0, "No error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net connection reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network system is unavailable"},
    {10092, "Winsock version out of range"},
    {10093, "WSAStartup not yet called"},
    {10101, "Graceful shutdown in progress"},
    {11001, "Host not found"},
    {11004, "No host data of that type was found"},
};

}  // namespace

uint32_t GetLastSocketError() noexcept { return tl_uLastSocketError; }

void SetLastSocketError(uint32_t code) noexcept { tl_uLastSocketError = code; }

// The scan checks the rows in order and returns the first match. Rows that share a number, such as
// EAGAIN and EWOULDBLOCK on Linux, map to the same code, so the order does not matter. An errno
// with no row, such as ENOENT, becomes cuWSAEINVAL (10022). An errno of 0 maps to cuWSANoError.
uint32_t SocketErrorFromErrno(int error) noexcept {
    for (const auto& e : cErrnoCodes)
        if (e.nErrno == error) return e.uCode;
    return cuWSAEINVAL;
}

// The scan is linear over about fifty rows. Every returned pointer, including the fallback text,
// is a string literal with static storage: callers may keep it and must not free it.
const char* SocketErrorText(uint32_t code) noexcept {
    for (const auto& e : cSocketErrorTexts)
        if (e.uCode == code) return e.pText;
    return "Unknown socket error";
}

}  // namespace platform
