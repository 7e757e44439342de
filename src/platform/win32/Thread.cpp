#include "platform/Thread.h"

#include "platform/win32/Win32Api.h"

#include <cstring>

namespace platform {

namespace {

// The name the thread gave itself, as the system keeps it: 15 bytes, as on
// the other systems. Read back where GetThreadDescription is missing.
thread_local char t_Name[16];

// Windows keeps a priority level per thread; the levels move it by these
// steps within the normal range (lowest -2 .. highest +2).
int PriorityDelta(uint32_t level, bool& known) {
    known = true;
    switch (level) {
        case eThreadPriorityBelowNormal: return -1;
        case eThreadPriorityNormal: return 0;
        case eThreadPriorityAboveNormal: return 1;
        case eThreadPriorityHighest: return 2;
        default: known = false; return 0;
    }
}

// The naming functions of Windows 10 1607 and later, looked up at run time
// so that the library still loads on older systems.
using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

FARPROC KernelFunction(const char* name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC p = kernel != nullptr ? GetProcAddress(kernel, name) : nullptr;
    if (p == nullptr) {
        kernel = GetModuleHandleW(L"kernelbase.dll");
        p = kernel != nullptr ? GetProcAddress(kernel, name) : nullptr;
    }
    return p;
}

// The record the debuggers of Windows read the name from (0x406D1388).
#pragma pack(push, 8)
struct CThreadNameInfo {
    DWORD dwType;      // 0x1000
    LPCSTR szName;
    DWORD dwThreadID;  // -1: the calling thread
    DWORD dwFlags;
};
#pragma pack(pop)

constexpr DWORD cuThreadNameException = 0x406D1388;

}  // namespace

void SetCurrentThreadName(const std::string& name) noexcept {
    size_t n = name.copy(t_Name, sizeof t_Name - 1);
    t_Name[n] = '\0';
    // Tools read the description; its text is UTF-16.
    if (auto set = reinterpret_cast<SetThreadDescriptionFunction>(
            reinterpret_cast<void*>(KernelFunction("SetThreadDescription")))) {
        wchar_t wide[16] = {};
        int length = MultiByteToWideChar(CP_UTF8, 0, t_Name, static_cast<int>(n), wide, 15);
        wide[length > 0 ? length : 0] = L'\0';
        set(GetCurrentThread(), wide);
    }
    // Older debuggers learn the name from an exception that only they
    // handle. Without __try to catch it ourselves, it is raised only while
    // a debugger is attached: unhandled, it would end the process.
    if (IsDebuggerPresent()) {
        CThreadNameInfo info{0x1000, t_Name, static_cast<DWORD>(-1), 0};
        RaiseException(cuThreadNameException, 0, sizeof info / sizeof(ULONG_PTR),
                       reinterpret_cast<const ULONG_PTR*>(&info));
    }
}

std::string GetCurrentThreadSystemName() {
    if (auto get = reinterpret_cast<GetThreadDescriptionFunction>(
            reinterpret_cast<void*>(KernelFunction("GetThreadDescription")))) {
        PWSTR description = nullptr;
        if (SUCCEEDED(get(GetCurrentThread(), &description)) && description != nullptr) {
            int n = WideCharToMultiByte(CP_UTF8, 0, description, -1, nullptr, 0, nullptr, nullptr);
            std::string name(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
            if (n > 1) WideCharToMultiByte(CP_UTF8, 0, description, -1, name.data(), n, nullptr, nullptr);
            LocalFree(description);
            return name;
        }
    }
    return t_Name;
}

bool SetCurrentThreadPriority(uint32_t level) noexcept {
    bool known = false;
    int delta = PriorityDelta(level, known);
    if (!known) return false;
    if (delta == 0) return true;
    HANDLE self = GetCurrentThread();
    int current = GetThreadPriority(self);
    if (current == THREAD_PRIORITY_ERROR_RETURN) return false;
    // Idle and time-critical are outside the steps: they stay as they are.
    if (current < THREAD_PRIORITY_LOWEST || current > THREAD_PRIORITY_HIGHEST) return true;
    int wanted = current + delta;
    if (wanted < THREAD_PRIORITY_LOWEST) wanted = THREAD_PRIORITY_LOWEST;
    if (wanted > THREAD_PRIORITY_HIGHEST) wanted = THREAD_PRIORITY_HIGHEST;
    return SetThreadPriority(self, wanted) != 0;
}

int GetCurrentThreadNiceness() noexcept {
    // One priority step counts as five niceness steps, the size of one level
    // on Linux, so that the levels show the same niceness on both systems.
    int priority = GetThreadPriority(GetCurrentThread());
    if (priority == THREAD_PRIORITY_ERROR_RETURN) return 0;
    int niceness = -5 * priority;
    if (niceness < -20) niceness = -20;
    if (niceness > 19) niceness = 19;
    return niceness;
}

uint64_t GetCurrentThreadSystemId() noexcept {
    return GetCurrentThreadId();
}

}  // namespace platform
