/*
 * Holds the two process-wide interface objects in one function-local static and hands out a
 * pointer by case-insensitive version text.
 */
#include "updater/InterfaceObjects.h"

#include "updater/app/CKorvoGameFileDownload.h"
#include "updater/app/CKorvoGameUpdater.h"

namespace updater {

namespace {

bool EqualsIgnoringCase(const char* a, const char* b) {
    // Only ASCII letters are folded; other bytes must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    // Both strings must end together, so a prefix does not match.
    return *a == *b;
}

struct CInterfaces {
    CKorvoGameUpdater updater;
    CKorvoGameFileDownload fileDownload;
};

}  // namespace

// Both objects are built on the first call, whichever was asked for, and
// destroyed when the library unloads.
static CInterfaces& Interfaces() {
    static CInterfaces s_Interfaces;
    return s_Interfaces;
}

void* FindInterface(const char* interfaceVersion) {
    // Called before the null check, so even a null argument builds both objects.
    CInterfaces& objects = Interfaces();
    if (interfaceVersion == nullptr) return nullptr;
    if (EqualsIgnoringCase(interfaceVersion, "KorvoGameUpdater001")) return static_cast<IKorvoGameUpdater*>(&objects.updater);
    if (EqualsIgnoringCase(interfaceVersion, "KorvoGameFileDownload001"))
        return static_cast<IKorvoGameFileDownload*>(&objects.fileDownload);
    return nullptr;
}

}  // namespace updater
