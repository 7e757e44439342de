#include "platform/FaultTranslator.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/CConvertedWin32StructuredException.h"
#include "core/DebugAssert.h"

// The whole program is compiled with -fnon-call-exceptions and asynchronous
// unwind tables, so an exception thrown by a signal handler that runs for a
// synchronous fault unwinds through the kernel's signal frame into the
// faulting function and on to the thread body that catches it.

namespace platform {

namespace {

constexpr int cFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t cuFaultSignalCount = sizeof cFaultSignals / sizeof cFaultSignals[0];

// The dispositions in force before ours, written once before ours is
// installed and only read afterwards.
struct sigaction g_PreviousActions[cuFaultSignalCount];
std::once_flag g_InstallOnce;

// The threads with an active scope, found by system thread id. Not thread-
// local storage: in a library that is loaded at run time, reading a
// thread-local variable for the first time on a thread may allocate, which a
// signal handler must not do, and the initial-exec model that avoids it
// makes the library fail to load when its thread-local data is large. A
// slot is claimed and released by its own thread; the handler only reads.
struct CActiveThread {
    std::atomic<pid_t> tid{0};
    uintptr_t uStackLow = 0;   // lowest usable address of the thread's stack, 0 unknown
    uintptr_t uGuardSize = 0;  // size of the guard area below it
};
constexpr size_t cuMaxActiveThreads = 512;
CActiveThread g_ActiveThreads[cuMaxActiveThreads];

pid_t CurrentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));  // async-signal-safe
}

CActiveThread* FindActiveThread(pid_t tid) {
    for (CActiveThread& slot : g_ActiveThreads) {
        if (slot.tid.load(std::memory_order_acquire) == tid) return &slot;
    }
    return nullptr;
}

CActiveThread* ClaimActiveThread(pid_t tid) {
    for (CActiveThread& slot : g_ActiveThreads) {
        pid_t expected = 0;
        if (slot.tid.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) return &slot;
    }
    return nullptr;
}

// Stack of the handler while a scope is active: large enough for describing
// the fault, the report and the unwinder's work, with a guard page below.
constexpr size_t cuAltStackSize = 128 * 1024;

size_t PageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

size_t SignalIndex(int signal) {
    for (size_t i = 0; i < cuFaultSignalCount; ++i) {
        if (cFaultSignals[i] == signal) return i;
    }
    return 0;
}

const void* InstructionAddress(const siginfo_t* info, const ucontext_t* context) {
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<const void*>(context->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(context->uc_mcontext.pc);
#else
    // SIGFPE and SIGILL report the instruction; for memory faults this is
    // the data address, the best that is known here.
    (void)context;
    return info->si_addr;
#endif
}

// Whether a memory fault was a write.
bool IsWriteFault(const ucontext_t* context) {
#if defined(__x86_64__) || defined(__i386__)
    // The page-fault error code: bit 1 is set for a write access.
    return (context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#elif defined(__aarch64__)
    // The exception syndrome record follows in the reserved area; for a data
    // abort, bit 6 (WnR) is set for a write.
    const unsigned char* p = context->uc_mcontext.__reserved;
    const unsigned char* end = p + sizeof context->uc_mcontext.__reserved;
    while (static_cast<size_t>(end - p) >= sizeof(struct _aarch64_ctx)) {
        const auto* header = reinterpret_cast<const struct _aarch64_ctx*>(p);
        if (header->magic == 0 || header->size < sizeof(struct _aarch64_ctx) ||
            header->size > static_cast<size_t>(end - p))
            break;
        if (header->magic == ESR_MAGIC) {
            const auto* esr = reinterpret_cast<const struct esr_context*>(p);
            return (esr->esr & (1u << 6)) != 0;
        }
        p += header->size;
    }
    return false;
#else
    (void)context;
    return false;
#endif
}

bool IsStackOverflow(const siginfo_t* info, const CActiveThread& thread) {
    if (thread.uStackLow == 0) return false;
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    // Large frames can step over the guard; accept a little below it.
    uintptr_t below = thread.uGuardSize > 65536 ? thread.uGuardSize : 65536;
    uintptr_t low = thread.uStackLow > below ? thread.uStackLow - below : 0;
    return address >= low && address < thread.uStackLow;
}

// The Windows code that matches a synchronous fault.
uint32_t FaultCode(int signal, const siginfo_t* info, const CActiveThread& thread) {
    switch (signal) {
        case SIGSEGV:
            return IsStackOverflow(info, thread) ? common::cuExceptionStackOverflow : common::cuExceptionAccessViolation;
        case SIGBUS:
            return info->si_code == BUS_ADRALN ? common::cuExceptionDatatypeMisalignment
                                               : common::cuExceptionInPageError;
        case SIGILL:
            return info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG ? common::cuExceptionPrivInstruction
                                                                             : common::cuExceptionIllegalInstruction;
        case SIGFPE:
            switch (info->si_code) {
                case FPE_INTDIV: return common::cuExceptionIntDivideByZero;
                case FPE_INTOVF: return common::cuExceptionIntOverflow;
                case FPE_FLTDIV: return common::cuExceptionFltDivideByZero;
                case FPE_FLTOVF: return common::cuExceptionFltOverflow;
                case FPE_FLTUND: return common::cuExceptionFltUnderflow;
                case FPE_FLTRES: return common::cuExceptionFltInexactResult;
                case FPE_FLTSUB: return common::cuExceptionArrayBoundsExceeded;
                default: return common::cuExceptionFltInvalidOperation;
            }
        default:
            return 0;
    }
}

// Gives a fault that is not ours to convert to whatever handled it before.
void PassOn(int signal, siginfo_t* info, void* context, bool synchronous) {
    const struct sigaction& previous = g_PreviousActions[SignalIndex(signal)];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    if (!synchronous && previous.sa_handler == SIG_IGN) return;
    // Default action: put it back; a fault then recurs when the instruction
    // is retried on return, a signal sent by someone is raised again.
    sigaction(signal, &previous, nullptr);
    if (!synchronous) raise(signal);
}

void FaultHandler(int signal, siginfo_t* info, void* context) {
    // A positive code means the kernel raised it for the instruction that
    // runs now; a signal sent by a process or thread is never converted.
    bool synchronous = info != nullptr && info->si_code > 0;
    const CActiveThread* pThread = synchronous && context != nullptr ? FindActiveThread(CurrentTid()) : nullptr;
    if (pThread == nullptr) {
        PassOn(signal, info, context, synchronous);
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
    common::CExceptionRecord record;
    record.uExceptionCode = FaultCode(signal, info, *pThread);
    record.pExceptionAddress = InstructionAddress(info, uc);
    if (record.uExceptionCode == common::cuExceptionAccessViolation ||
        record.uExceptionCode == common::cuExceptionInPageError) {
        record.uNumberParameters = 2;
        record.auExceptionInformation[0] = IsWriteFault(uc) ? 1 : 0;
        record.auExceptionInformation[1] = reinterpret_cast<uintptr_t>(info->si_addr);
    }
    common::CExceptionPointers pointers{&record, context};
    common::ThrowConvertedStructuredException(record.uExceptionCode, &pointers);
}

void InstallOnce() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = FaultHandler;
    // SA_NODEFER: the handler leaves by throwing, never through sigreturn,
    // so the signal must not stay blocked. SA_ONSTACK: run on the thread's
    // alternate stack, so that a stack overflow can still be handled.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < cuFaultSignalCount; ++i) {
        sigaction(cFaultSignals[i], nullptr, &g_PreviousActions[i]);
        sigaction(cFaultSignals[i], &action, nullptr);
    }
}

}  // namespace

void InstallFaultHandler() {
    std::call_once(g_InstallOnce, InstallOnce);
}

CFaultTranslatorScope::CFaultTranslatorScope() {
    InstallFaultHandler();
    pid_t tid = CurrentTid();
    if (FindActiveThread(tid) != nullptr) return;  // nested: the outer scope does the work
    CActiveThread* pThread = ClaimActiveThread(tid);
    if (pThread == nullptr) {
        common::ReportSilentAssertion("SilentAssertion", "too many threads with fault conversion", "", "FaultTranslator",
                                      __LINE__);
        return;
    }
    m_pActiveThread = pThread;
    // The thread's own stack bounds, to recognise an overflow.
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* pLow = nullptr;
        size_t size = 0;
        size_t guard = 0;
        if (pthread_attr_getstack(&attributes, &pLow, &size) == 0) {
            pThread->uStackLow = reinterpret_cast<uintptr_t>(pLow);
            if (pthread_attr_getguardsize(&attributes, &guard) == 0) pThread->uGuardSize = guard;
        }
        pthread_attr_destroy(&attributes);
    }
    // An alternate signal stack; without one a stack overflow simply ends
    // the process, everything else still converts.
    size_t page = PageSize();
    size_t mapSize = cuAltStackSize + page;
    void* p = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    mprotect(p, page, PROT_NONE);  // guard page at the low end
    stack_t stack;
    stack.ss_sp = static_cast<char*>(p) + page;
    stack.ss_size = cuAltStackSize;
    stack.ss_flags = 0;
    stack_t previous;
    if (sigaltstack(&stack, &previous) != 0) {
        munmap(p, mapSize);
        return;
    }
    m_pAltStack = p;
    m_uAltStackMapSize = mapSize;
    m_pPreviousAltStack = previous.ss_sp;
    m_uPreviousAltStackSize = previous.ss_size;
    m_iPreviousAltStackFlags = previous.ss_flags;
}

CFaultTranslatorScope::~CFaultTranslatorScope() {
    if (m_pActiveThread == nullptr) return;
    auto* pThread = static_cast<CActiveThread*>(m_pActiveThread);
    if (m_pAltStack != nullptr) {
        stack_t previous;
        previous.ss_sp = m_pPreviousAltStack;
        previous.ss_size = m_uPreviousAltStackSize;
        previous.ss_flags = 0;
        if ((m_iPreviousAltStackFlags & SS_DISABLE) != 0 || m_pPreviousAltStack == nullptr) {
            previous.ss_flags = SS_DISABLE;
            previous.ss_sp = nullptr;
            previous.ss_size = 0;
        }
        sigaltstack(&previous, nullptr);
        munmap(m_pAltStack, m_uAltStackMapSize);
    }
    pThread->uStackLow = 0;
    pThread->uGuardSize = 0;
    pThread->tid.store(0, std::memory_order_release);
}

}  // namespace platform
