// Identity of the machine and where the current user keeps settings.
#pragma once

#include <string>

namespace platform {

// The machine's identifier: the first line of /etc/machine-id, else of
// /var/lib/dbus/machine-id, without surrounding white space; empty when
// neither file holds one. Stable for the life of the operating system
// installation and readable by every user.
std::string ReadMachineId();

// The directory for the current user's settings: $XDG_CONFIG_HOME when it is
// an absolute path, else $HOME/.config, else the password database's home
// directory + "/.config"; empty when none is known. May not exist yet.
std::string UserConfigDirectory();

}  // namespace platform
