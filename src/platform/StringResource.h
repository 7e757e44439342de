// String-table resources of a program or library module (resource type 6:
// blocks of 16 counted UTF-16 texts, block N / 16 + 1 holding identifier N).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The text uId of the module's string table (null module: the host
// program): true with the text when the module has the identifier's block
// (an identifier without a text of its own in it gives ""), false when it
// has no such block. Systems without module resources (Linux) give false.
bool ReadStringResource(void* hModule, uint32_t uId, std::u16string& text);

}  // namespace platform
