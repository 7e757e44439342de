// The machine properties the passphrase is built from, on this platform:
//
//   1. machine id       the operating system's machine identifier
//                       (platform::ReadMachineId: /etc/machine-id, ...);
//   2. installation id  string value "InstallationId" of key "SOFTWARE\Korvo"
//                       in the machine-wide store: 32 upper-case hexadecimal
//                       digits from the random pool, made by the first process
//                       that may write the store and read by every later one;
//   3. user value       string value "io" of key "Software\Pelko\Hollowrun\Settings"
//                       in the per-user store, made once and read back after.
//                       It is made empty: the boot-file time it would hold
//                       elsewhere has no counterpart here.
//
// Where the system has a registry of its own (Windows), the properties are
// read from it instead, in the same order: 1. string value "ProductID" of
// "SOFTWARE\Microsoft\Windows\CurrentVersion" and 2. "machineguid" of
// "SOFTWARE\Microsoft\Cryptography" of the local machine (empty when
// missing); 3. "io" of the same per-user key as above, made once from the
// modification time of "c:\io.sys" in decimal (empty when the file is
// missing) and read back afterwards.
//
// A store that cannot be had (see blob/MachineRegistries.h), or that may only
// be read and lacks the value, gives an empty property; nothing is then
// written, so every build in that situation gives the same text. A normal
// user on a machine where no privileged process made the installation id thus
// gets machine id + user value; when one is made later, that user's
// passphrase changes once.
//
// Thread-safe: one lock serialises the store accesses of every instance (a
// store hands out one handle per key at a time). Registry failures of a store
// that is there (held too long by another process, damaged) propagate.
#pragma once

#include <functional>
#include <string>

#include "config/MachinePassphrase.h"

namespace common {

inline constexpr const char* cInstallationIdKey = "SOFTWARE\\Korvo";
inline constexpr const char* cInstallationIdValue = "InstallationId";
inline constexpr const char* cUserSettingsKey = "Software\\Pelko\\Hollowrun\\Settings";
inline constexpr const char* cUserSettingsValue = "io";

class CMachineProperties : public IMachinePropertySource {
public:
    using CTextSource = std::function<std::string()>;

    // readMachineId: where property 1 comes from (default: the platform's
    // machine identifier); tests pass another to stand in for another machine.
    explicit CMachineProperties(CTextSource readMachineId = {});

    std::string MachineId() override;
    std::string InstallationId() override;
    std::string UserValue() override;

private:
    CTextSource m_ReadMachineId;
    bool m_bSystemDefault = true;  // no other machine id source was given
};

}  // namespace common
