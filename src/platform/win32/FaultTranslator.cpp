#include "platform/FaultTranslator.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "core/CConvertedWin32StructuredException.h"
#include "core/DebugAssert.h"
#include "platform/win32/Win32Api.h"

// A vectored exception handler sees every fault of the process first. For a
// fault of a thread inside a scope, at an instruction of this module, it
// records the fault and changes the thread's context so that the thread
// resumes in FaultTrampoline as if the faulting instruction had called it.
// The trampoline throws an ordinary C++ exception from there: the DWARF
// unwinder cannot cross the system's exception dispatcher, but it walks out
// of a function called from the faulting instruction, since the whole
// program is compiled with -fnon-call-exceptions and asynchronous unwind
// tables. The return address it finds is the faulting instruction + 1; the
// unwinder looks up the address before a return address, which is then the
// faulting instruction itself, so both the frame's register rules and the
// handler table apply as they stood at the fault.

#if !defined(__i386__)
#error "the fault trampoline is written for 32-bit x86"
#endif

namespace platform {

namespace {

// What the handler hands to the trampoline, per thread with a scope.
struct CThreadState {
    bool bConverting = false;  // a fault is on its way to the trampoline
    common::CExceptionRecord record;
    CONTEXT context;
};

// Stack kept free for the handler, the trampoline, the report and the
// unwinder when the stack overflows.
constexpr ULONG cuStackGuarantee = 64 * 1024;

// The thread's CThreadState, null without a scope. A system TLS slot: it is
// read inside the handler, where the compiler's emulated thread-local
// storage might allocate on a thread's first access.
DWORD g_TlsSlot = TLS_OUT_OF_INDEXES;
// The image of this module: faults elsewhere are not converted, since only
// code of this module is known to the unwinder that throws.
uintptr_t g_uModuleLow = 0;
uintptr_t g_uModuleHigh = 0;
std::once_flag g_InstallOnce;

// The trampoline entered by the thread after a converted fault: with EAX
// holding the faulting instruction's address + 1, it pushes that as the
// return address and jumps to RaiseConvertedFault, which so appears to be
// called from the faulting instruction. The direction flag is cleared as
// every call expects.
extern "C" void FaultTrampoline() asm("korvo_fault_trampoline");
extern "C" [[noreturn]] void RaiseConvertedFault() asm("korvo_raise_converted_fault");
asm(".text\n"
    ".p2align 4\n"
    "korvo_fault_trampoline:\n"
    "    cld\n"
    "    pushl %eax\n"
    "    jmp korvo_raise_converted_fault\n");

bool IsFloatingPointCode(DWORD code) {
    switch (code) {
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
            return true;
        default:
            return false;
    }
}

bool IsConvertedCode(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            return true;
        default:
            return IsFloatingPointCode(code);
    }
}

// Clears the pending floating-point exception in the context to be resumed,
// so that the next x87 or SSE instruction does not raise it again.
void ClearFloatingPointExceptions(CONTEXT& context) {
    if ((context.ContextFlags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT)
        context.FloatSave.StatusWord &= ~0x80FFu;  // exception flags, error summary and busy
    if ((context.ContextFlags & CONTEXT_EXTENDED_REGISTERS) == CONTEXT_EXTENDED_REGISTERS) {
        DWORD mxcsr;  // at offset 24 of the FXSAVE image
        std::memcpy(&mxcsr, context.ExtendedRegisters + 24, sizeof mxcsr);
        mxcsr &= ~0x3Fu;
        std::memcpy(context.ExtendedRegisters + 24, &mxcsr, sizeof mxcsr);
    }
}

CThreadState* CurrentState() {
    // TlsGetValue clears the last error; the faulting code may still need it.
    DWORD saved = GetLastError();
    auto* pState = static_cast<CThreadState*>(TlsGetValue(g_TlsSlot));
    SetLastError(saved);
    return pState;
}

LONG CALLBACK FaultFilter(EXCEPTION_POINTERS* pInfo) {
    const EXCEPTION_RECORD* pRecord = pInfo->ExceptionRecord;
    CONTEXT* pContext = pInfo->ContextRecord;
    if (pRecord == nullptr || pContext == nullptr || !IsConvertedCode(pRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    // Raised by the processor for an instruction of this module; a fault in
    // other code (the system's, which may handle it itself) or one raised by
    // software goes its usual way.
    auto at = reinterpret_cast<uintptr_t>(pRecord->ExceptionAddress);
    if (at < g_uModuleLow || at >= g_uModuleHigh || (pRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0 ||
        (pContext->ContextFlags & CONTEXT_CONTROL) != CONTEXT_CONTROL || pContext->Eip != at)
        return EXCEPTION_CONTINUE_SEARCH;
    CThreadState* pState = CurrentState();
    if (pState == nullptr || pState->bConverting) return EXCEPTION_CONTINUE_SEARCH;

    common::CExceptionRecord& record = pState->record;
    record = common::CExceptionRecord();
    record.uExceptionCode = pRecord->ExceptionCode;
    record.pExceptionAddress = pRecord->ExceptionAddress;
    if ((record.uExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.uExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
        pRecord->NumberParameters >= 2) {
        // 0 read, 1 write, 8 execution (reported as a read, like a fetch
        // from a page that may not be executed).
        record.uNumberParameters = 2;
        record.auExceptionInformation[0] = pRecord->ExceptionInformation[0] == 1 ? 1 : 0;
        record.auExceptionInformation[1] = pRecord->ExceptionInformation[1];
    }
    if (IsFloatingPointCode(pRecord->ExceptionCode)) ClearFloatingPointExceptions(*pContext);
    std::memcpy(&pState->context, pContext, sizeof(CONTEXT));
    pState->bConverting = true;

    pContext->Eax = static_cast<DWORD>(at + 1);
    pContext->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&FaultTrampoline));
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Runs on the faulting thread's own stack, right below the faulting frame.
// The stack alignment there is whatever the faulting code had.
extern "C" [[noreturn]] __attribute__((used, noinline, force_align_arg_pointer)) void RaiseConvertedFault() {
    CThreadState* pState = CurrentState();
    common::CExceptionRecord record = pState->record;
    CONTEXT context;
    std::memcpy(&context, &pState->context, sizeof context);
    pState->bConverting = false;
    common::CExceptionPointers pointers{&record, &context};
    common::ThrowConvertedStructuredException(record.uExceptionCode, &pointers);
}

size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize != 0 ? info.dwPageSize : 4096;
}

// Places a guard page where the space guaranteed for the handler begins,
// above the reserve at the stack's low end, unless the stack already reaches
// below it or that page is not committed yet. Where stacks grow on demand
// (Windows) the system keeps its own guard page there until an overflow
// consumes it; this puts one back for the thread's next scope, so that a
// later overflow is raised again instead of ending the process. Where the
// whole stack is committed up front with its guard at the very bottom
// (Wine), it moves the overflow up by the guaranteed space, which the
// handler then has.
void ArmStackGuard() {
    MEMORY_BASIC_INFORMATION region;
    char here = 0;
    if (VirtualQuery(&here, &region, sizeof region) == 0) return;
    const uintptr_t page = PageSize();
    ULONG guarantee = 0;  // 0 changes nothing and reads the current guarantee
    if (!SetThreadStackGuarantee(&guarantee)) guarantee = 0;
    uintptr_t guard = reinterpret_cast<uintptr_t>(region.AllocationBase) + page + ((guarantee + page - 1) & ~(page - 1));
    uintptr_t current = reinterpret_cast<uintptr_t>(&here) & ~(page - 1);
    if (guard + page >= current) return;
    if (VirtualQuery(reinterpret_cast<void*>(guard), &region, sizeof region) == 0 || region.State != MEM_COMMIT ||
        (region.Protect & PAGE_GUARD) != 0)
        return;
    DWORD previous = 0;
    VirtualProtect(reinterpret_cast<void*>(guard), page, PAGE_READWRITE | PAGE_GUARD, &previous);
}

void InstallOnce() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&InstallOnce), &module))
        return;
    const auto* pImage = reinterpret_cast<const unsigned char*>(module);
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pImage);
    const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pImage + pDos->e_lfanew);
    DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) return;
    g_uModuleLow = reinterpret_cast<uintptr_t>(pImage);
    g_uModuleHigh = g_uModuleLow + pNt->OptionalHeader.SizeOfImage;
    g_TlsSlot = slot;
    // First in line: the conversion must come before any handler that would
    // end the process.
    if (AddVectoredExceptionHandler(1, FaultFilter) == nullptr) g_uModuleHigh = g_uModuleLow;
}

}  // namespace

void InstallFaultHandler() {
    std::call_once(g_InstallOnce, InstallOnce);
}

CFaultTranslatorScope::CFaultTranslatorScope() {
    InstallFaultHandler();
    if (g_TlsSlot == TLS_OUT_OF_INDEXES || CurrentState() != nullptr) return;  // nested: the outer scope does the work
    auto* pState = new (std::nothrow) CThreadState;
    if (pState == nullptr) {
        common::ReportSilentAssertion("SilentAssertion", "no memory for fault conversion", "", "FaultTranslator",
                                      __LINE__);
        return;
    }
    // Room for reporting a stack overflow; without it the overflow ends the
    // process, everything else still converts. An overflow inside this scope
    // consumes the guard page, which the thread's next scope puts back.
    ULONG guarantee = cuStackGuarantee;
    if (SetThreadStackGuarantee(&guarantee)) ArmStackGuard();
    TlsSetValue(g_TlsSlot, pState);
    m_pActiveThread = pState;
}

CFaultTranslatorScope::~CFaultTranslatorScope() {
    if (m_pActiveThread == nullptr) return;
    auto* pState = static_cast<CThreadState*>(m_pActiveThread);
    TlsSetValue(g_TlsSlot, nullptr);
    delete pState;
}

}  // namespace platform
