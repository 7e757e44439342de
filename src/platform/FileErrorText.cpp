// The parts of FileSystem.h that both backends share.
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string RegularFileErrorText(int error) {
    if (error == ciNotARegularFile) return "not a regular file";
    if (error == EISDIR) return "it is a directory";
    if (error == ELOOP) return "it is a symbolic link";
    return std::strerror(error);
}

}  // namespace platform
