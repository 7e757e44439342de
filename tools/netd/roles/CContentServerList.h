// The content servers of korvo-netd as the content-server directory hands
// them out for a depot version: each server of the network description adds
// itself when announced, whichever process serves it (all before the first
// request is served; its storage is this process's copy of the root), the
// directory reads the list.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "net/CIPAddrPort.h"

namespace netd {

class CContentStorage;
class CServerHealth;

struct CContentServerEntry {
    uint32_t uId = 0;
    uint32_t uCellId = 0;
    common::CIPAddrPort endpoint;
    const CContentStorage* pStorage = nullptr;  // what the server serves; outlives the list's use
};

class CContentServerList {
public:
    void Add(const CContentServerEntry& entry);

    // The servers whose storage holds (depot, version): those of the cell
    // first, then the others; only uServerId unless it is 0xFFFFFFFF (any);
    // those found down left out unless all are (CServerHealth::KeepAnswering);
    // at most uMax. Clients take the first server they are given, so with
    // bRotate the servers of the cell take turns at the head of the list
    // (each answer starts one further on, in the order added), spreading the
    // clients of a cell over its servers; without it the order is the order
    // added.
    std::vector<CContentServerEntry> Holding(uint32_t uCellId, uint32_t uDepotId, uint32_t uVersion,
                                             uint32_t uServerId, uint32_t uMax, const CServerHealth& health,
                                             bool bRotate) const;
    // Every server's announced endpoint, in the order added.
    std::vector<common::CIPAddrPort> Endpoints() const;

private:
    mutable std::mutex m_Lock;
    std::vector<CContentServerEntry> m_Servers;
    mutable uint64_t m_u64Turn = 0;  // answers given with bRotate
};

}  // namespace netd
