// Loads the updater library and resolves its three exports, as a game does.
#pragma once

#include <string>

#include "korvo/KorvoAPIUpdater.h"
#include "platform/DynamicLibrary.h"

namespace korvo {

class CLibraryLoader {
public:
    // Loads the library from path, or when empty from $KORVO_LIBRARY, else
    // from the directory of this executable. Throws std::runtime_error.
    explicit CLibraryLoader(const std::string& path);
    ~CLibraryLoader();
    CLibraryLoader(const CLibraryLoader&) = delete;
    CLibraryLoader& operator=(const CLibraryLoader&) = delete;

    bool (*CheckForUpdate)() = nullptr;
    bool (*RunUpdate)() = nullptr;
    void* (*CreateInterface)(const char*) = nullptr;

private:
    platform::CDynamicLibrary m_Library;
};

}  // namespace korvo
