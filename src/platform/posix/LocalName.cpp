#include "platform/LocalName.h"

namespace platform {

// NAME_MAX of ext4, XFS, Btrfs and tmpfs; a longer component fails every
// create with ENAMETOOLONG.
std::string LocalNameProblem(std::string_view component) {
    if (component.size() > cuMaxLocalNameLength)
        return "the name is longer than the 255 bytes a file name may have";
    return "";
}

size_t LocalNameLength(std::string_view component) { return component.size(); }

}  // namespace platform
