// Routes this process's standard output through a pipe to a thread that
// passes every byte on, unchanged and in order, to the original standard
// output and shows each block to an observer first. A host uses it to notice
// what a library it called printed without changing what the user sees.
//
// Owner of the pipe, the saved standard output and the thread; the
// destructor finishes. Construction never throws: when the pipe or the
// thread cannot be made, standard output is left as it was and IsActive is
// false. The observer runs on the forwarding thread, never concurrently with
// itself; after Finish returns it is no longer called.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

class CStandardOutputForwarder {
public:
    using Observer = std::function<void(const char* pData, size_t length)>;

    explicit CStandardOutputForwarder(Observer observer) noexcept;
    ~CStandardOutputForwarder();
    CStandardOutputForwarder(const CStandardOutputForwarder&) = delete;
    CStandardOutputForwarder& operator=(const CStandardOutputForwarder&) = delete;

    bool IsActive() const noexcept;
    // Flushes the C library's stdout buffer, puts the original standard
    // output back and returns once every byte written before has been passed
    // on and observed. Later calls do nothing.
    void Finish() noexcept;

private:
    class CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace platform
