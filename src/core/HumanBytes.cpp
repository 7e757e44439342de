/*
 * Divides by 1024 until the value is under 1024 or reaches TiB, then prints whole bytes or one
 * decimal, so 1536 gives "1.5 KiB".
 */
#include "core/HumanBytes.h"

#include <cstdio>

namespace common {

std::string HumanBytes(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) bytes /= 1024.0, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

}  // namespace common
