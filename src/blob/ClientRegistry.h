// The process-wide client registry: one CBlobRegistry over
// <install directory>/"ClientRegistry.blob", created on first request.
//
// The install directory is the value of the environment variable
// "KorvoInstallPath" when set, otherwise the directory that holds this
// library; it is determined once per process. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "blob/CBlobRegistry.h"

namespace common {

// Name of the client registry file inside the install directory.
inline constexpr const char* cClientRegistryFileName = "ClientRegistry.blob";

// The shared client registry (must-exist off, open timeout 1000 ms), created
// on first request. Throws CRuntimeError "Unable to write to the current Korvo
// application folder.\nPlease move Korvo to a folder where you have write
// privileges.\n" when the install directory is not writable.
std::shared_ptr<CBlobRegistry> GetClientRegistry();

// Drops the process's reference; the next GetClientRegistry() creates a new
// registry object. Holders of the old one keep using it.
void ReleaseClientRegistry() noexcept;

// The install directory (without a trailing separator), determined on first
// call.
std::string GetInstallDirectory();

// Drops the client registry and forgets the install directory, so that the
// next request determines it again. For tests that change "KorvoInstallPath".
void ResetClientRegistryForTests() noexcept;

}  // namespace common
