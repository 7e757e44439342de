// Failures of the configuration file and its named arguments.
//
//   CGetTokensException                 a quoted token lacks its closing quote
//   CNamedArgsException                 base of the named-argument failures
//     CNamedArgsInsertException         a malformed pair or a second plain
//                                       definition of one name
//     CNamedArgsUndefinedNameException  a lookup of a name that is not defined
//
// Every message carries the offending text (the line, the pair or the name),
// so that a user can find the fault in the file.
#pragma once

#include <string>

#include "core/CRuntimeError.h"

namespace common {

class CGetTokensException : public CRuntimeError {
public:
    explicit CGetTokensException(const std::string& message) : CRuntimeError(message) {}
    KORVO_CLONEABLE(CGetTokensException)
};

class CNamedArgsException : public CRuntimeError {
public:
    explicit CNamedArgsException(const std::string& message) : CRuntimeError(message) {}
    KORVO_CLONEABLE(CNamedArgsException)
};

class CNamedArgsInsertException : public CNamedArgsException {
public:
    explicit CNamedArgsInsertException(const std::string& message) : CNamedArgsException(message) {}
    KORVO_CLONEABLE(CNamedArgsInsertException)
};

class CNamedArgsUndefinedNameException : public CNamedArgsException {
public:
    explicit CNamedArgsUndefinedNameException(const std::string& message) : CNamedArgsException(message) {}
    KORVO_CLONEABLE(CNamedArgsUndefinedNameException)
};

}  // namespace common
