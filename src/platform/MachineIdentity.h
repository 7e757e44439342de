// Identity of the machine and where the current user keeps settings.
#pragma once

#include <string>

namespace platform {

// The machine's identifier: the first line of /etc/machine-id, else of
// /var/lib/dbus/machine-id (on Windows the MachineGuid value of
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography), without surrounding
// white space; empty when there is none. Stable for the life of the
// operating system installation and readable by every user.
std::string ReadMachineId();

// The directory for the current user's settings: $XDG_CONFIG_HOME when it is
// an absolute path, else $HOME/.config, else the password database's home
// directory + "/.config" (on Windows %APPDATA%, else
// %USERPROFILE%\AppData\Roaming); empty when none is known. May not exist
// yet.
std::string UserConfigDirectory();

}  // namespace platform
