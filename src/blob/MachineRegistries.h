// The two process-wide stores of machine settings: one for the whole machine
// and one for the current user. They offer the registry interfaces over a
// blob registry file each and stand where the local-machine and current-user
// roots of a system registry would.
//
//   machine-wide  $KORVO_MACHINE_REGISTRY, else /var/lib/korvo/MachineRegistry.blob
//                 made by whoever first may create it (normally root) with the
//                 directory 0755 and the file 0644: every user reads it, only
//                 its owner writes it.
//   per-user      $KORVO_USER_REGISTRY, else
//                 ${XDG_CONFIG_HOME:-$HOME/.config}/korvo/UserRegistry.blob,
//                 directories made 0700 and the file 0600.
//
// A store is opened read-write when the process may write the file (or,
// while it does not exist, create it); read-only when it exists and may only
// be read (changes made through a read-only store are not kept: callers ask
// IsReadOnly() before writing); and not at all (null) otherwise, for example
// when a normal user asks for a machine-wide store that root never made.
//
// Thread-safe. Each accessor keeps its registry for the life of the process
// once it could be had; a null answer is not kept, so a store that appears
// later is found. Registry failures (a file held too long by another process,
// a damaged file) are those of CBlobRegistry.
#pragma once

#include <memory>
#include <string>

#include "blob/CBlobRegistry.h"

namespace common {

// Environment variables that move the two stores (tests, unusual installs).
inline constexpr const char* cMachineRegistryVariable = "KORVO_MACHINE_REGISTRY";
inline constexpr const char* cUserRegistryVariable = "KORVO_USER_REGISTRY";

// Where each store lives; empty when no per-user directory is known.
std::string LocalMachineRegistryPath();
std::string CurrentUserRegistryPath();

// The stores, or null when they cannot be had (see above).
std::shared_ptr<CBlobRegistry> GetLocalMachineRegistry();
std::shared_ptr<CBlobRegistry> GetCurrentUserRegistry();

// Drops both, so that the next request reads the environment again.
void ResetMachineRegistriesForTests() noexcept;

}  // namespace common
