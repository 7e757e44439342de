/*
 * Implements the message handling of the exception hierarchy. what() picks the static text over
 * the stored message. The printf-style constructor formats into a fixed buffer.
 * CErrorCodeException reads the thread's error number before any base or member is built and
 * appends the number and its text. CExceptionHolder keeps and re-raises one clone.
 */
#include "core/CRuntimeError.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/Win32Error.h"

namespace common {

const char* ICloneableException::what() const noexcept {
    return m_pStaticText != nullptr ? m_pStaticText : m_Message.c_str();
}

CRuntimeError::CRuntimeError(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A formatting error gives an empty message instead of undefined buffer contents.
    if (n < 0) buffer[0] = '\0';
    m_Message = buffer;  // vsnprintf already cut it to 2,047 characters
}

CErrorCodeException::CCaptured CErrorCodeException::Capture(uint32_t kind, uint32_t code) noexcept {
    // Read before anything else can disturb the thread's error numbers.
    if (code != 0) return {kind, code, false};
    if (kind == eErrorKindErrno) code = static_cast<uint32_t>(errno);
    else if (kind == eErrorKindWin32) code = GetLastWin32Error();
    return {kind, code, code != 0};
}

// Capture runs as the argument of the delegated constructor, so the error number is read before
// CRuntimeError and the strings are built.
CErrorCodeException::CErrorCodeException(const std::string& message, uint32_t kind, uint32_t code, uint32_t spare)
    : CErrorCodeException(Capture(kind, code), message, spare) {}

CErrorCodeException::CErrorCodeException(CCaptured captured, const std::string& message, uint32_t spare)
    : CRuntimeError(message), m_FullText(message), m_uSpare(spare), m_uErrorKind(captured.uKind),
      m_uErrorCode(captured.uCode) {
    // Example: kind errno read as 2 appends ", errno 2 \"<text>\"" to the message; m_Message keeps
    // the bare message.
    if (!captured.bAppendText) return;
    if (m_uErrorKind == eErrorKindErrno) {
        // The C library's text, read in a thread-safe way on every system.
        const std::string text = std::generic_category().message(static_cast<int>(m_uErrorCode));
        m_FullText += ", errno " + std::to_string(m_uErrorCode) + " \"" + text + "\"";
    } else if (m_uErrorKind == eErrorKindWin32) {
        m_FullText += ", Win32 Error " + std::to_string(m_uErrorCode) + " \"" + Win32ErrorText(m_uErrorCode) + "\"";
    }
}

CExceptionHolder::~CExceptionHolder() {
    // A destructor must not throw, so anything escaping the held object's destruction is
    // swallowed.
    try {
        m_pHeld.reset();
    } catch (...) {
    }
}

void CExceptionHolder::Store(const ICloneableException& e) {
    // Clone returns null when memory runs out, leaving nothing held.
    m_pHeld.reset(e.Clone());
}

void CExceptionHolder::Rethrow() const {
    if (m_pHeld) m_pHeld->Rethrow();
}

}  // namespace common
