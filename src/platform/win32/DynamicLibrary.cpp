#include "platform/DynamicLibrary.h"

#include <utility>

#include "platform/win32/Utf.h"

namespace platform {

namespace {

// The system's text for an error code, without the line end; the code
// itself where the system has no text.
std::string SystemErrorText(DWORD code) {
    wchar_t* pText = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&pText), 0, nullptr);
    std::wstring text(pText != nullptr ? pText : L"", n);
    if (pText != nullptr) LocalFree(pText);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    std::string narrow = Narrow(text);
    return "Win32 Error " + std::to_string(code) + (narrow.empty() ? std::string() : " \"" + narrow + "\"");
}

}  // namespace

bool CDynamicLibrary::Open(const std::string& path, std::string& error, bool bKeepLoaded) {
    Close();
    std::wstring wide = Widen(path);
    DWORD flags = 0;
    if (wide.find_first_of(L"/\\") != std::wstring::npos) {
        // A path: the library's own directory comes first in the search for
        // the libraries it needs. That search wants a full path with
        // backslashes.
        for (wchar_t& c : wide)
            if (c == L'/') c = L'\\';
        DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        std::wstring full(size, L'\0');
        DWORD n = size > 0 ? GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
        if (n > 0 && n < size) {
            full.resize(n);
            wide = std::move(full);
            flags = LOAD_WITH_ALTERED_SEARCH_PATH;
        }
    }
    // A missing library the library needs is an error to report, not a
    // message box.
    DWORD previousMode = 0;
    bool modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != 0;
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, flags);
    DWORD code = GetLastError();
    if (modeSet) SetThreadErrorMode(previousMode, nullptr);
    if (module == nullptr) {
        error = SystemErrorText(code);
        return false;
    }
    if (bKeepLoaded) {
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(module), &pinned);
    }
    m_pHandle = module;
    return true;
}

void* CDynamicLibrary::Symbol(const char* name) const noexcept {
    if (m_pHandle == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_pHandle), name));
}

void CDynamicLibrary::Close() noexcept {
    if (m_pHandle != nullptr) FreeLibrary(static_cast<HMODULE>(std::exchange(m_pHandle, nullptr)));
}

}  // namespace platform
