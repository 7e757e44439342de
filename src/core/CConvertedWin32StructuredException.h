// Machine faults (access violations, divisions by zero, illegal instructions)
// turned into an exception of the hierarchy.
//
// The platform layer catches the fault on a worker thread, fills a
// CExceptionRecord with the Windows code of the fault, the instruction
// address and the information words, and calls
// ThrowConvertedStructuredException, which describes the fault, files a
// non-fatal report and throws CConvertedWin32StructuredException. The
// message reads
//   Win32 StructuredException at <instruction address> : <description>
// with the address in upper-case hexadecimal digits zero-padded to the
// pointer width, and the description taken from the fault table (for an
// access violation: "Attempt to write to" or "Attempt to read from",
// " virtual address ", the accessed address in decimal, " without
// appropriate access rights.").
//
// Pure C++: no operating-system header. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>

#include "core/CRuntimeError.h"

namespace common {

// Windows codes of the faults the table knows.
enum : uint32_t {
    cuExceptionAccessViolation = 0xC0000005,
    cuExceptionDatatypeMisalignment = 0x80000002,
    cuExceptionBreakpoint = 0x80000003,
    cuExceptionSingleStep = 0x80000004,
    cuExceptionInPageError = 0xC0000006,
    cuExceptionInvalidHandle = 0xC0000008,
    cuExceptionIllegalInstruction = 0xC000001D,
    cuExceptionNoncontinuableException = 0xC0000025,
    cuExceptionInvalidDisposition = 0xC0000026,
    cuExceptionArrayBoundsExceeded = 0xC000008C,
    cuExceptionFltDenormalOperand = 0xC000008D,
    cuExceptionFltDivideByZero = 0xC000008E,
    cuExceptionFltInexactResult = 0xC000008F,
    cuExceptionFltInvalidOperation = 0xC0000090,
    cuExceptionFltOverflow = 0xC0000091,
    cuExceptionFltStackCheck = 0xC0000092,
    cuExceptionFltUnderflow = 0xC0000093,
    cuExceptionIntDivideByZero = 0xC0000094,
    cuExceptionIntOverflow = 0xC0000095,
    cuExceptionPrivInstruction = 0xC0000096,
    cuExceptionStackOverflow = 0xC00000FD,
};

// What is known about one fault, in the shape of the Windows exception
// record. For an access violation the two information words are: non-zero
// for a write (0 for a read), and the address that was accessed.
struct CExceptionRecord {
    uint32_t uExceptionCode = 0;
    uint32_t uExceptionFlags = 0;
    const void* pExceptionAddress = nullptr;  // the faulting instruction
    uint32_t uNumberParameters = 0;
    uintptr_t auExceptionInformation[2] = {0, 0};
};

// The record and the processor context of a fault (on POSIX a ucontext_t).
// Both live in the faulting thread's signal frame: valid only while the
// fault is being handled, dangling once the exception has left the handler.
struct CExceptionPointers {
    const CExceptionRecord* pExceptionRecord = nullptr;
    const void* pContextRecord = nullptr;
};

class CConvertedWin32StructuredException : public CRuntimeError {
public:
    CConvertedWin32StructuredException(const std::string& message, uint32_t exceptionCode,
                                       const CExceptionPointers* pExceptionPointers)
        : CRuntimeError(message), m_uExceptionCode(exceptionCode), m_pExceptionPointers(pExceptionPointers) {}

    uint32_t GetExceptionCode() const noexcept { return m_uExceptionCode; }
    // See CExceptionPointers: only meaningful inside the fault handler.
    const CExceptionPointers* GetExceptionPointers() const noexcept { return m_pExceptionPointers; }

    KORVO_CLONEABLE(CConvertedWin32StructuredException)

private:
    uint32_t m_uExceptionCode;
    const CExceptionPointers* m_pExceptionPointers;
};

// The message of a fault; stores the table name of the code in name
// ("UNKNOWN" for a code the table does not know).
std::string DescribeStructuredException(uint32_t exceptionCode, const CExceptionPointers* pExceptionPointers,
                                        std::string& name);

// Describes the fault, files a non-fatal report (one line on standard error)
// and throws CConvertedWin32StructuredException with the code and pointers.
[[noreturn]] void ThrowConvertedStructuredException(uint32_t exceptionCode,
                                                    const CExceptionPointers* pExceptionPointers);

}  // namespace common
