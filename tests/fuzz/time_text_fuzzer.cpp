// Time texts from outside: every input either reads back to the same text
// and packs to a value that unpacks to the same fields, or fails with an
// exception of the time library. The first eight bytes also serve as a
// packed value that must unpack, print and read back consistently.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "time/CTime.h"
#include "time/CUnpackedTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        BSL::CUnpackedTime t = BSL::CUnpackedTime::FromString(text);
        if (t.ToString() != text) __builtin_trap();
        try {
            BSL::CTime packed(t);
            if (!(packed.Unpack(t.uPrecision) == t)) __builtin_trap();
        } catch (const BSL::CUnpackedTime::COutOfRange&) {
            // a day the month does not have
        }
    } catch (const BSL::CException&) {
    }

    if (size >= 8) {
        int64_t value;
        std::memcpy(&value, data, sizeof value);
        try {
            BSL::CTime time(value);
            std::string printed = time.ToString(2);
            if (BSL::CTime(BSL::CUnpackedTime::FromString(printed)) != time) __builtin_trap();
        } catch (const BSL::CTime::CPackingException&) {
            if (value >= 0 && value < 3652059 * BSL::CTime::ciMicrosecondsPerDay) __builtin_trap();
        }
    }
    return 0;
}
