/*
 * Keeps the announced content servers under one mutex and answers which of them can serve a depot
 * version. Holding copies the matching entries under the lock, then works on its copy: health
 * filtering, a stable split that puts the asked cell first, an optional rotation of that cell's
 * part and a cut to uMax. The rotation counter is the only state changed by a const call.
 */
#include "roles/CContentServerList.h"

#include <algorithm>

#include "discovery/ContentServerDirectory.h"
#include "publish/CContentStorage.h"
#include "roles/CServerHealth.h"

namespace netd {

void CContentServerList::Add(const CContentServerEntry& entry) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Servers.push_back(entry);
}

std::vector<CContentServerEntry> CContentServerList::Holding(uint32_t uCellId, uint32_t uDepotId, uint32_t uVersion,
                                                             uint32_t uServerId, uint32_t uMax,
                                                             const CServerHealth& health, bool bRotate) const {
    std::vector<CContentServerEntry> servers;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (const CContentServerEntry& s : m_Servers)
            if ((uServerId == Varn::cuAnyContentServerId || s.uId == uServerId) && s.pStorage &&
                s.pStorage->Holds(uDepotId, uVersion))
                servers.push_back(s);
    }
    // Filtering by health before the split means the cell split and the rotation only see the
    // servers left in.
    servers = health.KeepAnswering("content-server", std::move(servers),
                                   [](const CContentServerEntry& s) { return s.endpoint; });
    const auto cellEnd = std::stable_partition(servers.begin(), servers.end(),
                                               [uCellId](const CContentServerEntry& s) { return s.uCellId == uCellId; });
    // Only the cell's part rotates, and only when it holds two or more; e.g. cell servers A, B, C
    // and turn 4 rotate by 4 % 3 = 1 to B, C, A, with the other cells' servers after them
    // unchanged.
    if (bRotate && cellEnd - servers.begin() > 1) {
        uint64_t u64Turn = 0;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            u64Turn = m_u64Turn++;
        }
        std::rotate(servers.begin(), servers.begin() + static_cast<std::ptrdiff_t>(u64Turn % (cellEnd - servers.begin())),
                    cellEnd);
    }
    if (servers.size() > uMax) servers.resize(uMax);
    return servers;
}

std::vector<common::CIPAddrPort> CContentServerList::Endpoints() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<common::CIPAddrPort> endpoints;
    for (const CContentServerEntry& s : m_Servers) endpoints.push_back(s.endpoint);
    return endpoints;
}

}  // namespace netd
