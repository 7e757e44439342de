/*
 * Keeps a saved duplicate of descriptor 1, wraps a second duplicate in a stream for Output(), and
 * then makes descriptor 1 a copy of descriptor 2.
 */
#include "platform/StandardOutputRedirect.h"

#include "platform/StandardStreams.h"

namespace platform {

CStandardOutputRedirect::CStandardOutputRedirect() noexcept {
    std::fflush(stdout);
    int saved = DuplicateDescriptor(1);
    if (saved < 0) return;
    int forOutput = DuplicateDescriptor(saved);
    std::FILE* pOutput = forOutput >= 0 ? OpenWriteStream(forOutput) : nullptr;
    // Undoes only what succeeded; once the stream exists, fclose also closes forOutput, because
    // the stream owns it.
    if (pOutput == nullptr || !ReplaceDescriptor(2, 1)) {
        if (pOutput != nullptr) std::fclose(pOutput);
        else if (forOutput >= 0) CloseDescriptor(forOutput);
        CloseDescriptor(saved);
        return;
    }
    m_SavedDescriptor = saved;
    m_pOutput = pOutput;
}

CStandardOutputRedirect::~CStandardOutputRedirect() {
    if (m_pOutput == nullptr) return;
    std::fflush(stdout);
    std::fclose(m_pOutput);
    // Descriptor 1 gets its original target back from the saved copy, and that copy is then
    // closed.
    ReplaceDescriptor(m_SavedDescriptor, 1);
    CloseDescriptor(m_SavedDescriptor);
}

}  // namespace platform
