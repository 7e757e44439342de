// Holds the client's current content description record and keeps it up to
// date: the record's bytes, their SHA-1 digest, and a copy in the client
// registry so that a new process starts from the last record it saw.
//
// A refresh asks the config server (through the injected fetch, normally
// command 9) for the record, sending the digest of the record held; the
// server answers "unchanged" or sends a new record. A new record is validated
// in its stripped-down form before it replaces anything, so a bad record
// never becomes current.
//
// Thread-safety: every operation runs under the manager's own (re-entrant)
// lock; callers that read several things from the same record take Lock().
// Throws CMustBeOnlineException when a fetch is needed while the client is
// forced offline, the record classes' exceptions for a bad record, and what
// the fetch and the registry throw.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CRuntimeError.h"
#include "records/CContentDescriptionRecord.h"

namespace common {
class IRegistry;
}

namespace Varn {

// A server must be contacted but the client is forced offline.
class CMustBeOnlineException : public common::CRuntimeError {
public:
    CMustBeOnlineException()
        : CRuntimeError("The content description record cannot be fetched while offline", common::cStaticText) {}
    KORVO_CLONEABLE(CMustBeOnlineException)
};

using TSha1Digest = std::array<uint8_t, 20>;

// What a command 9 exchange brings back.
struct TContentDescriptionReply {
    bool bNewRecord = false;          // false: the held record is current
    std::vector<uint8_t> record;      // the new record's bytes when bNewRecord
    bool bFlag1 = false;              // offline state 2
    bool bFlag2 = false;              // else offline state 3
    bool bFlag3 = false;              // not used
    uint32_t uValue1 = 0;             // not used
    uint32_t uValue2 = 0;             // not used
};

class CContentDescriptionManager {
public:
    // Sends the held digest (all zero when nothing is held), returns the reply.
    using FetchFunction = std::function<TContentDescriptionReply(const TSha1Digest& currentDigest)>;
    // Offline state as the client keeps it: 0..3; 1 means forced offline.
    using GetOfflineStateFunction = std::function<uint32_t()>;
    using SetOfflineStateFunction = std::function<void(uint32_t)>;

    // Registry value (binary, at the root of the client registry) that keeps
    // the last record received.
    static constexpr const char* cszRegistryValueName = "ContentDescriptionRecord";
    static constexpr uint32_t cuForcedOfflineState = 1;

    // pRegistry may be null (nothing is persisted); the offline functions may
    // be empty (always online, state never set).
    CContentDescriptionManager(FetchFunction fetch, std::shared_ptr<common::IRegistry> pRegistry,
                               GetOfflineStateFunction getOfflineState = {},
                               SetOfflineStateFunction setOfflineState = {});
    ~CContentDescriptionManager();
    CContentDescriptionManager(const CContentDescriptionManager&) = delete;
    CContentDescriptionManager& operator=(const CContentDescriptionManager&) = delete;

    // Asks the server for a newer record (see the class comment). Returns true
    // when the held record was replaced.
    bool Refresh();
    // The current record: loaded from the registry on first use, fetched when
    // none is held. Use it under Lock() (records are not thread-safe).
    std::shared_ptr<CContentDescriptionRecord> GetRecord();
    // Copies of the held bytes and their digest (empty / all zero when none).
    std::vector<uint8_t> GetRecordBytes();
    TSha1Digest GetDigest();
    bool HasRecord();

    // Convenience queries, each under the lock (the record as GetRecord).
    CAppRecord GetAppRecord(uint32_t uAppId);
    std::string GetAppPublicKeyText(uint32_t uAppId);

    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(m_Mutex); }

    // SHA-1 of bytes.
    static TSha1Digest ComputeDigest(const std::vector<uint8_t>& bytes);

private:
    void LoadFromRegistryOnce();
    void Install(std::vector<uint8_t> bytes, std::shared_ptr<CContentDescriptionRecord> pRecord);

    std::recursive_mutex m_Mutex;
    FetchFunction m_Fetch;
    std::shared_ptr<common::IRegistry> m_pRegistry;
    GetOfflineStateFunction m_GetOfflineState;
    SetOfflineStateFunction m_SetOfflineState;
    bool m_bLoadedFromRegistry = false;
    std::vector<uint8_t> m_Bytes;
    TSha1Digest m_Digest{};
    std::shared_ptr<CContentDescriptionRecord> m_pRecord;
};

}  // namespace Varn
