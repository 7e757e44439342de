// The base of every failure of the time library.
//
// An exception keeps its argument texts (in argument order) and the source
// file name and line of the throw site; its message is the class's template
// in which every "%N" (N decimal digits, counted from 1) is replaced by the
// N-th argument when that argument exists, preceded by
// "[Source file <name>, line <line>] " when the source is known. Any other
// "%" stays as it is.
//
// The classes take part in the system's exception hierarchy (they can be
// cloned and rethrown, so a worker thread carries them back). what() formats
// on first use and caches the text: do not call it on one object from two
// threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CRuntimeError.h"

namespace BSL {

class CException : public common::CRuntimeError {
public:
    const char* what() const noexcept override;

    // The message template of the class.
    virtual const char* GetMessageTemplate() const noexcept = 0;

    // Writes the message into output; with withSource the source prefix (when
    // known) is written first. pTemplate null uses the class's own template.
    void Format(std::string& output, bool withSource, const char* pTemplate = nullptr) const;

    const std::vector<std::string>& GetArguments() const noexcept { return m_Arguments; }
    const char* GetSourceFile() const noexcept { return m_pSourceFile; }
    uint32_t GetSourceLine() const noexcept { return m_uSourceLine; }

    common::ICloneableException* Clone() const noexcept override = 0;
    [[noreturn]] void Rethrow() const override = 0;

protected:
    // pSourceFile null: source unknown. The name must be of static lifetime.
    CException(const char* pSourceFile, uint32_t sourceLine, std::vector<std::string> arguments);

private:
    std::vector<std::string> m_Arguments;
    const char* m_pSourceFile;
    uint32_t m_uSourceLine;
    mutable std::string m_CachedMessage;
    mutable bool m_bFormatted = false;
};

// Declares the template and cloning operations of a concrete class.
#define BSL_EXCEPTION_BODY(ClassName, templateText)                                     \
    const char* GetMessageTemplate() const noexcept override { return templateText; }   \
    KORVO_CLONEABLE(ClassName)

// "The specified time precision is invalid (%1)": a precision other than
// 0 (seconds), 1 (milliseconds) or 2 (microseconds).
class CTimePrecisionInvalid : public CException {
public:
    CTimePrecisionInvalid(const char* pSourceFile, uint32_t sourceLine, uint32_t precision)
        : CException(pSourceFile, sourceLine, {std::to_string(precision)}) {}
    BSL_EXCEPTION_BODY(CTimePrecisionInvalid, "The specified time precision is invalid (%1)")
};

}  // namespace BSL
