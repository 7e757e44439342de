// The operating system's own registry of settings, where it has one
// (Windows: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER), for the few values
// the machine passphrase is built from. Systems without one (Linux, where
// blob registry files stand in) report it absent and every read fails.
//
// Keys are "\"-separated paths below the root; values are strings. Reads of
// the machine-wide root see the system's native view (on 64-bit Windows a
// 32-bit process would otherwise see a redirected copy of SOFTWARE).
// Nothing throws; the thread's Windows last error says why a call failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class ERegistryRoot { eLocalMachine, eCurrentUser };

bool HasSystemRegistry() noexcept;

// The string value name of key; nullopt when the key or the value does not
// exist, or cannot be read as a string.
std::optional<std::string> ReadRegistryString(ERegistryRoot root, const std::string& key, const std::string& name);

// Creates the key where needed and writes the string value; false on failure.
bool WriteRegistryString(ERegistryRoot root, const std::string& key, const std::string& name, const std::string& value);

// The modification time of a file as the C runtime's file-status call gives
// it (seconds since 1970, 64-bit); nullopt when the file cannot be examined.
std::optional<int64_t> FileModificationTime(const std::string& path);

}  // namespace platform
