/*
 * Sends descriptor 1 to standard error while the object lives, and keeps m_pOutput as a stream to
 * where descriptor 1 pointed before; the destructor flushes stdout and restores descriptor 1.
 */
#include "platform/StandardOutputRedirect.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

CStandardOutputRedirect::CStandardOutputRedirect() noexcept {
    std::fflush(stdout);
    int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return;
    int forOutput = ::fcntl(saved, F_DUPFD_CLOEXEC, 3);
    std::FILE* pOutput = forOutput >= 0 ? ::fdopen(forOutput, "w") : nullptr;
    // On any failure every copy made so far is closed and m_pOutput stays null, so nothing changes
    // and the destructor does nothing.
    if (pOutput == nullptr || ::dup2(2, 1) < 0) {
        if (pOutput != nullptr) std::fclose(pOutput);
        else if (forOutput >= 0) ::close(forOutput);
        ::close(saved);
        return;
    }
    m_SavedDescriptor = saved;
    m_pOutput = pOutput;
}

CStandardOutputRedirect::~CStandardOutputRedirect() {
    if (m_pOutput == nullptr) return;
    std::fflush(stdout);
    std::fclose(m_pOutput);
    ::dup2(m_SavedDescriptor, 1);
    ::close(m_SavedDescriptor);
}

}  // namespace platform
