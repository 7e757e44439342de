/*
 * A console control handler turns Ctrl-C, Ctrl-Break and console close into a signalled event.
 * Wait blocks on that event and names the request that was stored last.
 */
#include "platform/ControlRequests.h"

#include <atomic>

#include "platform/win32/Win32Api.h"

namespace platform {
namespace {

HANDLE g_hRequested = nullptr;
std::atomic<DWORD> g_dwLastEvent{0};

BOOL WINAPI OnConsoleControl(DWORD dwEvent) {
    // Other events return FALSE, so the next handler in the chain gets them.
    if (dwEvent != CTRL_C_EVENT && dwEvent != CTRL_BREAK_EVENT && dwEvent != CTRL_CLOSE_EVENT) return FALSE;
    g_dwLastEvent.store(dwEvent);
    if (g_hRequested) SetEvent(g_hRequested);
    return TRUE;
}

}  // namespace

CControlRequests::CControlRequests() noexcept : m_SavedMask{} {
    // The event is auto-reset and created once for all instances. Each signal wakes one Wait, and
    // requests that arrive before that Wait merge into one.
    if (!g_hRequested) g_hRequested = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

CControlRequests::~CControlRequests() { SetConsoleCtrlHandler(OnConsoleControl, FALSE); }

EControlRequest CControlRequests::Wait(int timeoutMs, std::string* pName) noexcept {
    // A timeout of -1 becomes INFINITE when it is cast to DWORD.
    if (!g_hRequested || WaitForSingleObject(g_hRequested, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return EControlRequest::eNone;
    const DWORD dwEvent = g_dwLastEvent.load();
    if (pName) *pName = dwEvent == CTRL_BREAK_EVENT ? "Ctrl-Break" : dwEvent == CTRL_CLOSE_EVENT ? "console closed" : "Ctrl-C";
    return EControlRequest::eStop;
}

}  // namespace platform
