/*
 * Builds the fetch that CContentDescriptionManager calls and the single process-wide manager that
 * uses it. Each fetch copies the manager's current digest into a plain 20-byte array, sends
 * command 9, and copies the record bytes into the reply only when the server sent a new record.
 */
#include "discovery/ClientContentDescription.h"

#include "blob/ClientRegistry.h"
#include "config/OfflineState.h"
#include "discovery/ConfigServerCommands.h"
#include "core/CMallocedBlock.h"

namespace Varn {

CContentDescriptionManager::FetchFunction MakeConfigServerContentDescriptionFetch(
    common::CIPAddrPort endpoint, common::CCommandStatusControl* pStatusControl) {
    return [endpoint, pStatusControl](const TSha1Digest& currentDigest) {
        uint8_t digest[20];
        // The command takes a reference to a plain 20-byte array, so the digest is copied element
        // by element into one.
        for (size_t i = 0; i < sizeof digest; ++i) digest[i] = currentDigest[i];
        common::CMallocedBlock record;
        TContentDescriptionReply reply;
        reply.bNewRecord = GetContentDescriptionRecordIfChanged(endpoint, digest, record, reply.bFlag1, reply.bFlag2,
                                                                reply.bFlag3, reply.uValue1, reply.uValue2,
                                                                pStatusControl);
        // When the result is false, record was never filled, so reply.record stays empty and only
        // the flags and values carry information.
        if (reply.bNewRecord) reply.record.assign(record.Get(), record.Get() + record.Size());
        return reply;
    };
}

CContentDescriptionManager& GetClientContentDescriptionManager() {
    // Initialised once on the first call; the default endpoint makes every fetch choose its server
    // through the config-server cache.
    static CContentDescriptionManager s_Manager(MakeConfigServerContentDescriptionFetch(), common::GetClientRegistry(),
                                                [] { return GetOfflineState(); },
                                                [](uint32_t uState) { SetOfflineState(uState); });
    return s_Manager;
}

}  // namespace Varn
