// A byte count as people read it, in binary units: "512 B", "1.5 KiB",
// "23.0 MiB" (B, KiB, MiB, GiB, TiB; one decimal above bytes). The one home
// of that form for the tools' output.
#pragma once

#include <string>

namespace common {

std::string HumanBytes(double bytes);

}  // namespace common
