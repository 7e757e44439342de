/*
 * Diverts standard output through a pipe. Start points descriptor 1 at the pipe's write end and
 * keeps a duplicate of the original output. A thread then reads each block, hands it to the
 * observer and writes it on to the original. Finish restores descriptor 1, which closes the pipe's
 * write end, so the reader sees end of file and can be joined. If the start fails, descriptor 1 is
 * left as it was and the constructor drops the impl, so IsActive reports false.
 */
#include "platform/StandardOutputForwarder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace platform {

namespace {

// Writes all of the block; gives up silently when the reader has gone (a
// closed pipe downstream must not stop the forwarding of what follows).
void WriteAll(int fd, const char* pData, size_t length) noexcept {
    while (length > 0) {
        ssize_t n = ::write(fd, pData, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pData += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

class CStandardOutputForwarder::CImpl {
public:
    explicit CImpl(Observer observer) : m_Observer(std::move(observer)) {}
    ~CImpl() { Finish(); }

    bool Start() noexcept {
        // Flushing first sends text already buffered to the original output rather than to the
        // observer.
        std::fflush(stdout);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        m_nReadEnd = fds[0];
        m_nSavedOutput = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (m_nSavedOutput < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
            ::close(fds[1]);
            CloseAll();
            return false;
        }
        // Standard output is now the pipe's only write end: putting the
        // original back ends the reader.
        ::close(fds[1]);
        try {
            m_Thread = std::thread([this] { Forward(); });
        } catch (...) {
            ::dup2(m_nSavedOutput, STDOUT_FILENO);
            CloseAll();
            return false;
        }
        m_bActive = true;
        return true;
    }

    void Finish() noexcept {
        if (!m_bActive) return;
        m_bActive = false;
        // Pushes pending stdio text into the pipe so the observer still sees it before the pipe
        // closes.
        std::fflush(stdout);
        ::dup2(m_nSavedOutput, STDOUT_FILENO);
        // Joining before CloseAll keeps the read end and the saved output open while the thread
        // still uses them.
        m_Thread.join();
        CloseAll();
    }

    bool m_bActive = false;

private:
    void Forward() noexcept {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(m_nReadEnd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Zero means end of file, once Finish has put the original output back. Zero or a read
            // error ends the thread.
            if (n <= 0) return;
            try {
                m_Observer(buffer, static_cast<size_t>(n));
            } catch (...) {
                // An observer failure must not lose the output.
            }
            WriteAll(m_nSavedOutput, buffer, static_cast<size_t>(n));
        }
    }

    void CloseAll() noexcept {
        if (m_nReadEnd >= 0) ::close(m_nReadEnd);
        if (m_nSavedOutput >= 0) ::close(m_nSavedOutput);
        m_nReadEnd = m_nSavedOutput = -1;
    }

    Observer m_Observer;
    int m_nReadEnd = -1;
    int m_nSavedOutput = -1;
    std::thread m_Thread;
};

CStandardOutputForwarder::CStandardOutputForwarder(Observer observer) noexcept {
    try {
        m_pImpl = std::make_unique<CImpl>(std::move(observer));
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
