// The public content servers as the content-server directory hands them out
// (query 0 form A and query 3): each public content server of the network
// description adds itself when announced, whichever process serves it, and
// all are announced before the directory serves. One per
// korvo-netd (CNetdContext::Shared). Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/CIPAddrPort.h"
#include "roles/CServerHealth.h"

namespace netd {

struct CPublicServerInfo {
    uint32_t uId = 0;
    uint32_t uCellId = 0;
    common::CIPAddrPort endpoint;
};

class CPublicServerDirectory {
public:
    void Add(const CPublicServerInfo& info) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Servers.push_back(info);
    }
    std::vector<CPublicServerInfo> All() const {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Servers;
    }
    std::vector<common::CIPAddrPort> Endpoints() const {
        std::vector<common::CIPAddrPort> endpoints;
        for (const CPublicServerInfo& s : All()) endpoints.push_back(s.endpoint);
        return endpoints;
    }
    // Every server but those found down (all when every one is).
    std::vector<CPublicServerInfo> Answering(const CServerHealth& health) const {
        return health.KeepAnswering("public-content", All(), [](const CPublicServerInfo& s) { return s.endpoint; });
    }
    // The answering servers of the cell first, then the others, at most uMax.
    std::vector<CPublicServerInfo> ForCell(uint32_t uCellId, uint32_t uMax, const CServerHealth& health) const {
        std::vector<CPublicServerInfo> all = Answering(health);
        std::stable_partition(all.begin(), all.end(), [uCellId](const CPublicServerInfo& s) { return s.uCellId == uCellId; });
        if (all.size() > uMax) all.resize(uMax);
        return all;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<CPublicServerInfo> m_Servers;
};

}  // namespace netd
