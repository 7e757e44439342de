// Stop and reload requests the operating system delivers to a server
// process: SIGTERM and SIGINT ask it to stop, SIGHUP to reload its
// settings. On Windows Ctrl-C, Ctrl-Break and the closing of its console ask
// it to stop; there is no reload request.
//
// Make one CControlRequests on the main thread before any other thread is
// started. On POSIX it blocks those signals in the calling thread, and every
// thread started later inherits the mask, so they are only ever taken by
// Wait: no handler runs at an arbitrary point of the program, and a request
// that arrives while nobody waits is kept for the next Wait. The destructor
// restores the mask it found. Wait is called from one thread at a time.
// Nothing here throws.
#pragma once

#include <string>

namespace platform {

enum class EControlRequest { eNone, eStop, eReload };

class CControlRequests {
public:
    CControlRequests() noexcept;
    ~CControlRequests();
    CControlRequests(const CControlRequests&) = delete;
    CControlRequests& operator=(const CControlRequests&) = delete;

    // Waits up to timeoutMs (>= 0) for a request; eNone when none came.
    // *pName (when given) is set to what asked, e.g. "SIGTERM", "Ctrl-C".
    EControlRequest Wait(int timeoutMs, std::string* pName = nullptr) noexcept;

private:
    unsigned char m_SavedMask[128];  // the POSIX signal mask found at construction
};

}  // namespace platform
