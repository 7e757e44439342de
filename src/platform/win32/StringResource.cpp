// FindResource / LoadResource / LockResource on the module's RT_STRING block.
#include "platform/StringResource.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform {

bool ReadStringResource(void* hModule, uint32_t uId, std::u16string& text) {
    HMODULE module = hModule != nullptr ? static_cast<HMODULE>(hModule) : GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(uId / 16 + 1), MAKEINTRESOURCEW(6));
    if (found == nullptr) return false;
    HGLOBAL loaded = LoadResource(module, found);
    const auto* p = loaded != nullptr ? static_cast<const uint16_t*>(LockResource(loaded)) : nullptr;
    if (p == nullptr) return false;
    const DWORD size = SizeofResource(module, found) / 2;
    const uint16_t* const end = p + size;
    // Sixteen texts, each its length in UTF-16 units followed by the units.
    for (uint32_t i = 0; i < 16 && p < end; ++i) {
        const uint16_t length = *p++;
        if (length > end - p) return false;
        if (i == uId % 16) {
            text.assign(reinterpret_cast<const char16_t*>(p), length);
            return true;
        }
        p += length;
    }
    text.clear();
    return true;
}

}  // namespace platform
