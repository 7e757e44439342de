// The process-wide interface objects handed out by CreateInterface.
#pragma once

namespace updater {

// The updater or file-download object whose version text matches, ignoring
// letter case; null for any other text (including null). Both objects are
// created on the first call and live until the library is unloaded.
void* FindInterface(const char* interfaceVersion);

}  // namespace updater
