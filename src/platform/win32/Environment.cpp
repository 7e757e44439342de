// _putenv_s changes the C runtime's copy (which the DLL shares through the
// system's msvcrt.dll) and the process environment of the Windows API.
#include "platform/Environment.h"

#include <cstdlib>

namespace platform {

bool SetEnvironmentValue(const std::string& name, const std::string& value) {
    return _putenv_s(name.c_str(), value.c_str()) == 0;
}

}  // namespace platform
