// What the portable test helpers ask of each system.
#pragma once

#include <string>

namespace korvotest {

// The mode bits a tree listing shows for a name (the link itself, not what
// it points to); 0 when the name cannot be examined.
unsigned ListingMode(const std::string& path);

}  // namespace korvotest
