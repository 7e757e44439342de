/*
 * Builds the machine passphrase from a property source and keeps the process's choice of source
 * behind one mutex. An override set through SetMachinePropertySource takes precedence until it is
 * set back to null. Otherwise a single default CMachineProperties is used.
 */
#include "config/MachinePassphrase.h"

#include <mutex>

#include "config/CMachineProperties.h"

namespace common {

namespace {

struct CSourceState {
    std::mutex mutex;
    std::shared_ptr<IMachinePropertySource> pOverride;
};

CSourceState& SourceState() {
    static CSourceState s_State;
    return s_State;
}

std::shared_ptr<IMachinePropertySource> CurrentSource() {
    CSourceState& state = SourceState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.pOverride) return state.pOverride;
    // A function-local static, so the default is made once, on first need, while the lock is held,
    // and is never replaced.
    static const auto s_pDefault = std::make_shared<CMachineProperties>();
    return s_pDefault;
}

}  // namespace

std::string BuildMachinePassphrase(IMachinePropertySource& source) {
    std::string passphrase = source.MachineId();
    passphrase += source.InstallationId();
    passphrase += source.UserValue();
    return passphrase.empty() ? cFallbackMachinePassphrase : passphrase;
}

std::string BuildMachinePassphrase() { return BuildMachinePassphrase(*CurrentSource()); }

std::shared_ptr<IMachinePropertySource> SetMachinePropertySource(std::shared_ptr<IMachinePropertySource> pSource) {
    CSourceState& state = SourceState();
    std::lock_guard<std::mutex> lock(state.mutex);
    pSource.swap(state.pOverride);
    return pSource;
}

}  // namespace common
