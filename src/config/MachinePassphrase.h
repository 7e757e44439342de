// The machine passphrase: a text built at run time from three properties of
// the machine and the user, never written anywhere, so that what is
// encrypted under it cannot be opened on another computer.
//
// The passphrase is the concatenation, in this order, of the machine id, the
// installation id and the per-user value; when all three are empty it is the
// fixed fallback text below. Where the properties come from is a replaceable
// source (tests stand in for another machine with one of their own); the
// process's default is CMachineProperties.
//
// Thread-safe. Failures are those of the property source (for the default,
// registry failures other than a store that cannot be had at all).
#pragma once

#include <memory>
#include <string>

namespace common {

// The three properties, in the order they are concatenated.
class IMachinePropertySource {
public:
    virtual ~IMachinePropertySource() = default;
    // Identifies the operating system installation.
    virtual std::string MachineId() = 0;
    // Identifies this installation of the product on the machine.
    virtual std::string InstallationId() = 0;
    // A value stored for the current user.
    virtual std::string UserValue() = 0;
};

// The passphrase when every property is empty (36 characters).
inline constexpr const char* cFallbackMachinePassphrase = "MkzfuvjfJpokapfbafAlqjScwgnruWkdveux";

std::string BuildMachinePassphrase(IMachinePropertySource& source);
// With the process's current source.
std::string BuildMachinePassphrase();

// Makes pSource the process's source (null: the default one again) and
// returns the previous one (null when that was the default).
std::shared_ptr<IMachinePropertySource> SetMachinePropertySource(std::shared_ptr<IMachinePropertySource> pSource);

}  // namespace common
