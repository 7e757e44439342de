// A raw TCP client of korvo-netd's roles for the integration tests, and the
// byte helpers its requests are built with.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ByteIO.h"
#include "net/CIPAddrPort.h"
#include "net/CNetworkException.h"
#include "net/SocketOps.h"
#include "platform/Socket.h"

namespace runupdatetest {

using CBytes = std::vector<uint8_t>;
using CClock = std::chrono::steady_clock;

inline CBytes operator+(CBytes a, const CBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A length-prefixed request: u32 big-endian length, then the body.
inline CBytes Framed(const CBytes& body) {
    common::CByteWriter w;
    w.BE32(static_cast<uint32_t>(body.size()));
    w.Append(body.data(), body.size());
    return w.Bytes();
}

// A raw TCP client of one role on 127.0.0.1.
class CRawClient {
public:
    explicit CRawClient(uint16_t u16Port)
        : m_Socket(common::DoBlockingConnect(common::CIPAddrPort::FromOctets(127, 0, 0, 1, u16Port), nullptr)) {
        platform::SetNoDelay(m_Socket.Get(), true);
    }

    void Send(const CBytes& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            long n = platform::Send(m_Socket.Get(), bytes.data() + at, bytes.size() - at);
            if (n <= 0) throw common::CSendException();
            at += static_cast<size_t>(n);
        }
    }
    // One byte per segment.
    void SendByteByByte(const CBytes& bytes) {
        for (uint8_t b : bytes) {
            Send({b});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Up to n bytes (n = SIZE_MAX: until the server closes), waiting at most
    // timeoutMs in all.
    CBytes Read(size_t n, int timeoutMs = 10000) {
        CBytes got;
        auto until = CClock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t buffer[65536];
        while (got.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - CClock::now()).count();
            if (left <= 0 || platform::WaitReadable(m_Socket.Get(), static_cast<int>(left)) != 1) break;
            long r = platform::Receive(m_Socket.Get(), buffer, std::min(sizeof buffer, n - got.size()));
            if (r <= 0) {
                m_bClosed = true;
                break;
            }
            got.insert(got.end(), buffer, buffer + r);
        }
        return got;
    }
    CBytes ReadUntilClosed(int timeoutMs = 10000) { return Read(SIZE_MAX, timeoutMs); }
    // True when nothing arrives within ms and the server has not closed.
    bool SilentAndOpen(int ms) { return platform::WaitReadable(m_Socket.Get(), ms) == 0; }
    bool ClosedByServer() const { return m_bClosed; }

private:
    common::CSocket m_Socket;
    bool m_bClosed = false;
};

// A figure of /proc/<pid>/status ("VmRSS") in KiB.
inline long StatusKiB(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace runupdatetest
