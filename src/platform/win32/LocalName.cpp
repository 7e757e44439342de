#include "platform/LocalName.h"

#include "core/PortableName.h"

namespace platform {

std::string LocalNameProblem(std::string_view component) { return common::WindowsNameProblem(component); }

}  // namespace platform
