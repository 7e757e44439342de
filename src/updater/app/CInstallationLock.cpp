/*
 * Takes the cross-process lock of an installation folder: one attempt that does not wait, then
 * waits of half a second each until the lock is got, telling onWait who holds it. Only a timeout
 * keeps the loop going; a lock that cannot be made, or any other wait error, throws.
 */
#include "updater/app/CInstallationLock.h"

#include "blob/CBlobRegistry.h"
#include "core/CRuntimeError.h"
#include "core/Win32Error.h"

namespace updater {

namespace {
// Each wait is this long before the holder is looked at again, so that a
// new holder (the first one finished, another waiter got in) is reported.
constexpr uint32_t cuWaitRoundMs = 500;
}  // namespace

std::string CInstallationLock::LockName(const std::string& installDirectory) {
    return "KorvoInstallation_" + common::CBlobRegistry::LockDigest(installDirectory);
}

std::string CInstallationLock::WaitingText(const std::string& installDirectory, uint32_t uHolderProcessId) {
    return "Waiting for another update of " + installDirectory +
           (uHolderProcessId != 0 ? " (process " + std::to_string(uHolderProcessId) + ")" : std::string()) +
           " to finish";
}

CInstallationLock::CInstallationLock(const std::string& installDirectory, const WaitCallback& onWait)
    : m_Lock(LockName(installDirectory)) {
    if (!m_Lock.Valid())
        throw common::CRuntimeError("Cannot lock the installation folder " + installDirectory + ": " +
                                    m_Lock.FailureText());
    bool bWaiting = false;
    uint32_t uHolderSeen = 0;
    // The first pass waits 0 ms, so a free lock is taken at once; every later pass waits one
    // round.
    for (uint32_t uWaitMs = 0;; uWaitMs = cuWaitRoundMs) {
        if (m_Lock.Lock(uWaitMs)) return;
        const uint32_t uError = common::GetLastWin32Error();
        if (uError != common::cuErrorTimeout)
            throw common::CErrorCodeException("Cannot lock the installation folder " + installDirectory,
                                              common::eErrorKindWin32, uError, 0);
        const uint32_t uHolder = m_Lock.HolderProcessId();
        // bWaiting makes the first report happen even when the holder is 0 (unknown). After that,
        // seeing holders 1234, 1234, 5678 gives callbacks for 1234 and 5678 only.
        if (!bWaiting || uHolder != uHolderSeen) {
            bWaiting = true;
            uHolderSeen = uHolder;
            if (onWait) onWait(uHolder);
        }
    }
}

}  // namespace updater
