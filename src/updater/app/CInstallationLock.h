// The cross-process lock of one installation folder: one application update
// (or verify) at a time per folder, in every process of the user.
//
// A platform::CNamedLock named after the folder's full path (the digest the
// blob registry uses for its files, so two spellings of one folder, links
// resolved, share one lock). The operating system releases it when the
// holding process dies, so a killed update never blocks the next one. Taken
// before the install record is opened and held until the object goes.
//
// Named locks are per user (see platform/NamedLock.h): two users updating
// one folder are not kept apart by it; the install record's own exclusive
// open still keeps them from writing the record at the same moment.
//
// Not thread-safe; move-free. The constructor throws common::CRuntimeError
// when the lock cannot be made (the text says why) or a wait fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/NamedLock.h"

namespace updater {

class CInstallationLock {
public:
    // Called when the lock is found taken, and again whenever the holder
    // seen changes, with the holder's process id (0: not known).
    using WaitCallback = std::function<void(uint32_t uHolderProcessId)>;

    // Takes the lock of installDirectory, waiting as long as another holder
    // has it.
    CInstallationLock(const std::string& installDirectory, const WaitCallback& onWait);
    CInstallationLock(const CInstallationLock&) = delete;
    CInstallationLock& operator=(const CInstallationLock&) = delete;

    // The lock's name for a folder ("KorvoInstallation_" and 32 hex digits).
    static std::string LockName(const std::string& installDirectory);
    // "Waiting for another update of DIR (process PID) to finish", without
    // the process part when the holder is not known.
    static std::string WaitingText(const std::string& installDirectory, uint32_t uHolderProcessId);

private:
    platform::CNamedLock m_Lock;
};

}  // namespace updater
