// ELF programs carry no string-table resources: the texts built into the
// library are used.
#include "platform/StringResource.h"

namespace platform {

bool ReadStringResource(void*, uint32_t, std::u16string&) { return false; }

}  // namespace platform
