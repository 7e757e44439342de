// Linux has no system registry: the machine-wide and per-user stores are blob
// registry files (blob/MachineRegistries.h).
#include "platform/SystemRegistry.h"

#include <sys/stat.h>

namespace platform {

bool HasSystemRegistry() noexcept { return false; }

std::optional<std::string> ReadRegistryString(ERegistryRoot, const std::string&, const std::string&) {
    return std::nullopt;
}

bool WriteRegistryString(ERegistryRoot, const std::string&, const std::string&, const std::string&) { return false; }

std::optional<int64_t> FileModificationTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return int64_t(st.st_mtime);
}

}  // namespace platform
