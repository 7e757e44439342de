// Points this process's standard output (descriptor 1) at its standard error
// for the object's lifetime, and keeps the original standard output open as
// a stream of its own. A host uses it to keep what a library prints apart
// from its own machine-readable output.
//
// Owner of the saved descriptor and its stream; the destructor flushes both
// and puts the original standard output back. Construction never throws:
// when the descriptors cannot be duplicated nothing changes and Output()
// is stdout.
#pragma once

#include <cstdio>

namespace platform {

class CStandardOutputRedirect {
public:
    CStandardOutputRedirect() noexcept;
    ~CStandardOutputRedirect();
    CStandardOutputRedirect(const CStandardOutputRedirect&) = delete;
    CStandardOutputRedirect& operator=(const CStandardOutputRedirect&) = delete;

    // The original standard output.
    std::FILE* Output() const noexcept { return m_pOutput != nullptr ? m_pOutput : stdout; }

private:
    int m_SavedDescriptor = -1;
    std::FILE* m_pOutput = nullptr;
};

}  // namespace platform
