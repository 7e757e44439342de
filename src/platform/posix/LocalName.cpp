#include "platform/LocalName.h"

namespace platform {

namespace {
// NAME_MAX of ext4, XFS, Btrfs and tmpfs; a longer component fails every
// create with ENAMETOOLONG.
constexpr size_t cuMaxComponentBytes = 255;
}  // namespace

std::string LocalNameProblem(std::string_view component) {
    if (component.size() > cuMaxComponentBytes) return "the name is longer than the 255 bytes a file name may have";
    return "";
}

}  // namespace platform
