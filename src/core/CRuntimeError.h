// The exception hierarchy every failure of the system is reported through.
//
// Every class can copy itself onto the heap (Clone) and throw a copy of itself
// as its most-derived type (Rethrow), so that a worker thread can capture
// whatever it caught and the waiting thread can raise exactly that again.
// Subsystems derive their own classes from CRuntimeError or
// CErrorCodeException and add KORVO_CLONEABLE(ClassName) to the class body.
//
// Thread-safety: exceptions are values; they are not shared between threads
// except through CExceptionHolder, whose owner guards it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

// Defines the two cloning operations of an exception class.
#define KORVO_CLONEABLE(ClassName)                                                      \
    ::common::ICloneableException* Clone() const noexcept override {                   \
        try { return new ClassName(*this); } catch (...) { return nullptr; }            \
    }                                                                                   \
    [[noreturn]] void Rethrow() const override { throw ClassName(*this); }

// The formats of the C library's printf family as the compiler checks them:
// the C99 ones (%zu, %llu) everywhere, also where mingw's runtime provides
// them in place of the system's older printf.
#ifdef __MINGW_PRINTF_FORMAT
#define KORVO_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define KORVO_PRINTF_FORMAT printf
#endif

namespace common {

// Marks a message text of static lifetime that the exception keeps by pointer.
struct CStaticText {};
inline constexpr CStaticText cStaticText{};

class ICloneableException : public std::exception {
public:
    ICloneableException() = default;
    explicit ICloneableException(std::string message) : m_Message(std::move(message)) {}
    ICloneableException(const char* staticText, CStaticText) noexcept : m_pStaticText(staticText) {}

    // The static text when set, otherwise the message.
    const char* what() const noexcept override;

    // A new heap copy of the most-derived object, owned by the caller; null
    // only when memory runs out.
    virtual ICloneableException* Clone() const noexcept = 0;
    // Throws a copy of the object as its most-derived class.
    [[noreturn]] virtual void Rethrow() const = 0;

protected:
    std::string m_Message;
    const char* m_pStaticText = nullptr;
};

class CRuntimeError : public ICloneableException {
public:
    // Keeps the literal by pointer; the message stays empty.
    CRuntimeError(const char* staticText, CStaticText) noexcept : ICloneableException(staticText, cStaticText) {}
    explicit CRuntimeError(const std::string& message) : ICloneableException(message) {}
    // printf-style; the result is cut to 2,047 characters.
    explicit CRuntimeError(const char* format, ...) __attribute__((format(KORVO_PRINTF_FORMAT, 2, 3)));

    KORVO_CLONEABLE(CRuntimeError)

protected:
    CRuntimeError() = default;
};

// Error kinds of CErrorCodeException.
enum EErrorKind : uint32_t {
    eErrorKindNone = 0,
    eErrorKindErrno = 1,  // C library error number
    eErrorKindWin32 = 2,  // Windows-style last error (see core/Win32Error.h)
};

// A failure that may carry a system error number. Constructed with code 0 and
// kind errno or Win32, it reads the calling thread's current error number and,
// when non-zero, appends it to the text:
//   kind 1: <message>, errno <n> "<strerror text>"
//   kind 2: <message>, Win32 Error <n> "<system text>"
// so it must be constructed on the failing thread before any other system call.
class CErrorCodeException : public CRuntimeError {
public:
    CErrorCodeException(const std::string& message, uint32_t kind, uint32_t code, uint32_t spare = 0);

    const char* what() const noexcept override { return m_FullText.c_str(); }
    uint32_t GetErrorKind() const noexcept { return m_uErrorKind; }
    uint32_t GetErrorCode() const noexcept { return m_uErrorCode; }
    uint32_t GetSpare() const noexcept { return m_uSpare; }
    const std::string& GetFullText() const noexcept { return m_FullText; }

    KORVO_CLONEABLE(CErrorCodeException)

private:
    struct CCaptured {
        uint32_t uKind;
        uint32_t uCode;
        bool bAppendText;  // the code was read from the thread, not given
    };
    static CCaptured Capture(uint32_t kind, uint32_t code) noexcept;
    CErrorCodeException(CCaptured captured, const std::string& message, uint32_t spare);

    std::string m_FullText;
    uint32_t m_uSpare;
    uint32_t m_uErrorKind;
    uint32_t m_uErrorCode;
};

// Holds at most one clone of a caught exception and can raise it again.
class CExceptionHolder {
public:
    CExceptionHolder() = default;
    CExceptionHolder(const CExceptionHolder&) = delete;
    CExceptionHolder& operator=(const CExceptionHolder&) = delete;
    virtual ~CExceptionHolder();

    // Replaces the held clone with a clone of e (nothing is held when cloning
    // runs out of memory).
    void Store(const ICloneableException& e);
    bool HasException() const noexcept { return m_pHeld != nullptr; }
    const ICloneableException* Get() const noexcept { return m_pHeld.get(); }
    // Raises the held exception, if any; returns when none is held.
    void Rethrow() const;
    void Clear() noexcept { m_pHeld.reset(); }

private:
    std::unique_ptr<ICloneableException> m_pHeld;
};

}  // namespace common

namespace win32 {

// A failure of an operation that reports a Windows-style last error.
class CErrorException : public common::CErrorCodeException {
public:
    explicit CErrorException(const std::string& message) : CErrorCodeException(message, common::eErrorKindWin32, 0, 0) {}
    KORVO_CLONEABLE(CErrorException)
};

}  // namespace win32

// No public content server delivered a verified package.
class CKorvoUnavailableException : public common::CRuntimeError {
public:
    CKorvoUnavailableException() noexcept : CRuntimeError("Unable to download package file", common::cStaticText) {}
    KORVO_CLONEABLE(CKorvoUnavailableException)
};
