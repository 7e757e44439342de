/*
 * Swaps descriptor 1 for the write end of a pipe and runs a thread that reads the pipe, shows each
 * block to the observer and writes it unchanged to a saved duplicate of the original standard
 * output. CImpl holds the read end, the saved descriptor and the thread; the outer class only
 * creates it, starts it and asks it to finish. Finish puts the original descriptor 1 back, which
 * closes the pipe's last write end, so the thread's read returns 0 and it ends before the join.
 */
#include "platform/StandardOutputForwarder.h"

#include <cstdio>
#include <thread>

#include "platform/StandardStreams.h"

namespace platform {

class CStandardOutputForwarder::CImpl {
public:
    explicit CImpl(Observer observer) : m_Observer(std::move(observer)) {}
    ~CImpl() { Finish(); }

    bool Start() noexcept {
        // Bytes still buffered by the C library go to the original output now, not into the pipe.
        std::fflush(stdout);
        int writeEnd = -1;
        if (!CreateOutputPipe(m_ReadEnd, writeEnd)) return false;
        // This duplicate is both where Forward writes and what Finish restores descriptor 1 from.
        m_nSavedOutput = DuplicateDescriptor(1);
        bool replaced = m_nSavedOutput >= 0 && ReplaceDescriptor(writeEnd, 1);
        // Standard output is now the pipe's only write end: putting the
        // original back ends the reader.
        CloseDescriptor(writeEnd);
        if (!replaced) {
            CloseAll();
            return false;
        }
        try {
            m_Thread = std::thread([this] { Forward(); });
        } catch (...) {
            // Descriptor 1 must not stay on a pipe that no thread reads.
            ReplaceDescriptor(m_nSavedOutput, 1);
            CloseAll();
            return false;
        }
        m_bActive = true;
        return true;
    }

    void Finish() noexcept {
        // Makes the destructor after an explicit Finish, and a Finish after a failed Start, do
        // nothing.
        if (!m_bActive) return;
        m_bActive = false;
        // Buffered text enters the pipe while the reader still runs, so it is observed too.
        std::fflush(stdout);
        ReplaceDescriptor(m_nSavedOutput, 1);
        // The thread ends only when its read returns 0, which needs the restore above; joining
        // first would wait forever.
        m_Thread.join();
        CloseAll();
    }

    bool m_bActive = false;

private:
    void Forward() noexcept {
        char buffer[4096];
        for (;;) {
            // At most 4096 bytes per read; 0, meaning every write end is closed or the read
            // failed, ends the thread.
            size_t n = ReadPipe(m_ReadEnd, buffer, sizeof buffer);
            if (n == 0) return;
            try {
                m_Observer(buffer, n);
            } catch (...) {
                // An observer failure must not lose the output.
            }
            // Runs after the observer, so the observer sees each block before the user does.
            WriteAll(m_nSavedOutput, buffer, n);
        }
    }

    void CloseAll() noexcept {
        if (m_ReadEnd != -1) ClosePipe(m_ReadEnd);
        if (m_nSavedOutput >= 0) CloseDescriptor(m_nSavedOutput);
        m_ReadEnd = -1;
        m_nSavedOutput = -1;
    }

    Observer m_Observer;
    intptr_t m_ReadEnd = -1;
    int m_nSavedOutput = -1;
    std::thread m_Thread;
};

CStandardOutputForwarder::CStandardOutputForwarder(Observer observer) noexcept {
    try {
        m_pImpl = std::make_unique<CImpl>(std::move(observer));
        // A failed Start leaves no CImpl, so IsActive is false and Finish does nothing.
        if (!m_pImpl->Start()) m_pImpl.reset();
    } catch (...) {
        m_pImpl.reset();
    }
}

CStandardOutputForwarder::~CStandardOutputForwarder() { Finish(); }

bool CStandardOutputForwarder::IsActive() const noexcept { return m_pImpl != nullptr && m_pImpl->m_bActive; }

void CStandardOutputForwarder::Finish() noexcept {
    if (m_pImpl) m_pImpl->Finish();
}

}  // namespace platform
