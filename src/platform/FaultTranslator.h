// Machine faults of worker threads turned into exceptions.
//
// A CFaultTranslatorScope enables, for the calling thread and the lifetime
// of the object, the conversion of a synchronous fault (invalid memory
// access, integer division by zero, illegal instruction, bus error, stack
// overflow) into common::CConvertedWin32StructuredException, thrown from the
// faulting instruction (the code is compiled so that it can unwind from
// there). The handler behind it is installed once per process, the first
// time a scope is created: a signal handler on POSIX, which gives every
// thread with an active scope a small alternate signal stack (at most 512
// threads convert at once; a scope beyond that files a report and leaves its
// thread with the default behaviour); a vectored exception handler on
// Windows, where a scope reserves stack for the handler and a fault is
// converted only at an instruction of the module that holds this code. In
// both, a stack overflow is reported too.
//
// On threads without an active scope a fault keeps the behaviour the process
// had before the handler was installed: the previous handler is called, or
// the default action (usually ending the process) is taken.
//
// The exception can leave any instruction only in code built by g++ with
// -fnon-call-exceptions (the project's setting). clang accepts but ignores
// that option: there the exception still reaches a handler around a call
// the compiler cannot prove non-throwing (the CThread body calls through
// std::function), but objects of the frames it leaves between the faulting
// instruction and that call may not be destroyed (or the process may end).
//
// Create and destroy a scope on the same thread, innermost first.
#pragma once

#include <cstddef>

namespace platform {

class CFaultTranslatorScope {
public:
    CFaultTranslatorScope();
    ~CFaultTranslatorScope();
    CFaultTranslatorScope(const CFaultTranslatorScope&) = delete;
    CFaultTranslatorScope& operator=(const CFaultTranslatorScope&) = delete;

private:
    void* m_pActiveThread = nullptr;  // the thread's registration, null for a nested scope
    // POSIX only: the alternate signal stack.
    void* m_pAltStack = nullptr;      // mapping of the alternate signal stack, with its guard page
    size_t m_uAltStackMapSize = 0;
    // The alternate stack the thread had before, restored on exit.
    void* m_pPreviousAltStack = nullptr;
    size_t m_uPreviousAltStackSize = 0;
    int m_iPreviousAltStackFlags = 0;
};

// Installs the process-wide fault handler now (it is installed on first use
// otherwise). Idempotent and thread-safe.
void InstallFaultHandler();

}  // namespace platform
