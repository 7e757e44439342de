/*
 * Turns a machine-fault code and its exception record into a message and a table name, then
 * reports and throws CConvertedWin32StructuredException. DescribeStructuredException looks the
 * code up in a constant table. Most rows carry a fixed description; the access-violation row
 * leaves it null, so its text is built from the record's two information words.
 * ThrowConvertedStructuredException builds the message, passes it and the name to the non-fatal
 * report, and only then throws, so the report is filed whether or not anyone catches the
 * exception. Nothing is shared between calls but the constant table.
 */
#include "core/CConvertedWin32StructuredException.h"

#include <cstdio>

#include "core/DebugAssert.h"

namespace common {

namespace {

// One code, its symbolic name (returned to the caller as name) and the text that follows " : " in
// the message.
struct CFaultTableRow {
    uint32_t uCode;
    const char* pName;
    const char* pDescription;  // null: built from the exception record
};

// Each code appears once, so the linear search in DescribeStructuredException finds at most one
// row; a code added here needs its constant in the header's enum.
const CFaultTableRow cFaultTable[] = {
    {cuExceptionAccessViolation, "EXCEPTION_ACCESS_VIOLATION", nullptr},
    {cuExceptionDatatypeMisalignment, "EXCEPTION_DATATYPE_MISALIGNMENT",
     "Attempt to read or write data that is misaligned on hardware that does not provide alignment. For example, "
     "16-bit values must be aligned on 2-byte boundaries; 32-bit values on 4-byte boundaries, and so on."},
    {cuExceptionBreakpoint, "EXCEPTION_BREAKPOINT", "Breakpoint encountered."},
    {cuExceptionSingleStep, "EXCEPTION_SINGLE_STEP",
     "A trace trap or other single-instruction mechanism signaled that one instruction has been executed."},
    {cuExceptionInPageError, "EXCEPTION_IN_PAGE_ERROR",
     "Attempt to access a page that was not present, and the system was unable to load the page. For example, this "
     "exception might occur if a network connection is lost while running a program over the network."},
    {cuExceptionInvalidHandle, "EXCEPTION_INVALID_HANDLE", "Invalid handle"},
    {cuExceptionIllegalInstruction, "EXCEPTION_ILLEGAL_INSTRUCTION", "Attempt to execute an invalid instruction."},
    {cuExceptionNoncontinuableException, "EXCEPTION_NONCONTINUABLE_EXCEPTION",
     "Attempt to continue execution after a noncontinuable exception occurred."},
    {cuExceptionInvalidDisposition, "EXCEPTION_INVALID_DISPOSITION",
     "An exception handler returned an invalid disposition to the exception dispatcher. Programmers using a "
     "high-level language such as C should never encounter this exception."},
    {cuExceptionArrayBoundsExceeded, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED",
     "Attempt to access an array element that is out of bounds and the underlying hardware supports bounds "
     "checking."},
    {cuExceptionFltDenormalOperand, "EXCEPTION_FLT_DENORMAL_OPERAND",
     "One of the operands in a floating-point operation is denormal (too small to represent as a standard "
     "floating-point value)."},
    {cuExceptionFltDivideByZero, "EXCEPTION_FLT_DIVIDE_BY_ZERO",
     "Attempt to divide a floating-point value by a floating-point divisor of zero."},
    {cuExceptionFltInexactResult, "EXCEPTION_FLT_INEXACT_RESULT",
     "Result of a floating-point operation cannot be represented exactly as a decimal fraction."},
    {cuExceptionFltInvalidOperation, "EXCEPTION_FLT_INVALID_OPERATION", "Unspecified floating-point exception."},
    {cuExceptionFltOverflow, "EXCEPTION_FLT_OVERFLOW",
     "Exponent of a floating-point operation is greater than the magnitude allowed by the corresponding type."},
    {cuExceptionFltStackCheck, "EXCEPTION_FLT_STACK_CHECK",
     "Stack overflowed or underflowed as the result of a floating-point operation."},
    {cuExceptionFltUnderflow, "EXCEPTION_FLT_UNDERFLOW",
     "Exponent of a floating-point operation is less than the magnitude allowed by the corresponding type."},
    {cuExceptionIntDivideByZero, "EXCEPTION_INT_DIVIDE_BY_ZERO",
     "Attempt to divide an integer value by an integer divisor of zero."},
    {cuExceptionIntOverflow, "EXCEPTION_INT_OVERFLOW",
     "Result of an integer operation caused a carry out of the most significant bit of the result."},
    {cuExceptionPrivInstruction, "EXCEPTION_PRIV_INSTRUCTION",
     "Attempt to execute an instruction whose operation is not allowed in the current machine mode."},
    {cuExceptionStackOverflow, "EXCEPTION_STACK_OVERFLOW", "Stack overflow."},
};

// The address as a standard stream writes a pointer on the platform the
// message format comes from: upper-case hex digits, zero-padded to the
// pointer width.
std::string PointerText(const void* p) {
    // Two hex digits per pointer byte plus the terminator, e.g. 17 bytes for 8-byte pointers, so
    // the padded text always fits exactly.
    char buffer[2 * sizeof(void*) + 1];
    std::snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buffer;
}

}  // namespace

// Builds the prefix with the instruction address first, then appends the description chosen by the
// table row, e.g. code cuExceptionIntDivideByZero at 0x401000 with 8-byte pointers gives "Win32
// StructuredException at 0000000000401000 : Attempt to divide an integer value by an integer
// divisor of zero.".
std::string DescribeStructuredException(uint32_t exceptionCode, const CExceptionPointers* pExceptionPointers,
                                        std::string& name) {
    // Null pointers or a null record are allowed: the address then prints as all zeros and an
    // access violation reads as a read of address 0.
    const CExceptionRecord* pRecord = pExceptionPointers != nullptr ? pExceptionPointers->pExceptionRecord : nullptr;
    std::string message = "Win32 StructuredException at ";
    message += PointerText(pRecord != nullptr ? pRecord->pExceptionAddress : nullptr);
    message += " : ";

    const CFaultTableRow* pRow = nullptr;
    for (const CFaultTableRow& row : cFaultTable) {
        if (row.uCode == exceptionCode) {
            pRow = &row;
            break;
        }
    }
    // An unknown code still yields a message; name and description are both "UNKNOWN".
    if (pRow == nullptr) {
        name = "UNKNOWN";
        message += "UNKNOWN";
        return message;
    }
    name = pRow->pName;
    // Every row but the access violation takes this path.
    if (pRow->pDescription != nullptr) {
        message += pRow->pDescription;
        return message;
    }

    // Access violation: whether it was a write, and the address accessed.
    uint32_t parameters = pRecord != nullptr ? pRecord->uNumberParameters : 0;
    // The check only reports a count other than 2 and continues; the two lines below read each
    // information word only when the count covers it, and never more than the two the record
    // holds.
    KORVO_CHECK(parameters == 2, "Win32StructuredExceptions", 269);
    // Example: words {1, 4096} give "Attempt to write to virtual address 4096 without appropriate
    // access rights.".
    bool write = parameters > 0 && pRecord->auExceptionInformation[0] != 0;
    uintptr_t address = parameters > 1 ? pRecord->auExceptionInformation[1] : 0;
    message += "Attempt to ";
    message += write ? "write to" : "read from";
    message += " virtual address ";
    // Decimal, unlike the hexadecimal instruction address in the prefix.
    message += std::to_string(address);
    message += " without appropriate access rights.";
    return message;
}

void ThrowConvertedStructuredException(uint32_t exceptionCode, const CExceptionPointers* pExceptionPointers) {
    std::string name;
    std::string message = DescribeStructuredException(exceptionCode, pExceptionPointers, name);
    // The crash-reporting facility: a non-fatal report that returns.
    ReportSilentAssertion("StructuredException", message.c_str(), name.c_str(), "Win32StructuredExceptions", 0);
    // The exception keeps pExceptionPointers by pointer, so it carries whatever the caller passed,
    // null included.
    throw CConvertedWin32StructuredException(message, exceptionCode, pExceptionPointers);
}

}  // namespace common
