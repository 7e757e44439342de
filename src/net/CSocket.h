// Move-only owner of a socket handle; closes it when destroyed.
#pragma once

#include <utility>

#include "platform/Socket.h"

namespace common {

class CSocket {
public:
    CSocket() noexcept = default;
    explicit CSocket(platform::SocketHandle s) noexcept : m_Socket(s) {}
    ~CSocket() { Close(); }
    CSocket(CSocket&& other) noexcept : m_Socket(std::exchange(other.m_Socket, platform::cInvalidSocket)) {}
    CSocket& operator=(CSocket&& other) noexcept {
        if (this != &other) {
            Close();
            m_Socket = std::exchange(other.m_Socket, platform::cInvalidSocket);
        }
        return *this;
    }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    platform::SocketHandle Get() const noexcept { return m_Socket; }
    bool IsValid() const noexcept { return m_Socket != platform::cInvalidSocket; }
    explicit operator bool() const noexcept { return IsValid(); }
    // Gives up ownership without closing.
    platform::SocketHandle Release() noexcept { return std::exchange(m_Socket, platform::cInvalidSocket); }
    // Closes now (errors are ignored; the handle is gone either way).
    void Close() noexcept {
        if (m_Socket != platform::cInvalidSocket) platform::CloseSocket(std::exchange(m_Socket, platform::cInvalidSocket));
    }

private:
    platform::SocketHandle m_Socket = platform::cInvalidSocket;
};

}  // namespace common
