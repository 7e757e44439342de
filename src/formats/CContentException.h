// Base of the failures of the content formats (manifests and the like).
#pragma once

#include <string>

#include "core/CRuntimeError.h"

namespace Varn {

class CContentException : public common::CRuntimeError {
public:
    explicit CContentException(const std::string& message) : CRuntimeError(message) {}
    CContentException(const char* staticText, common::CStaticText) noexcept : CRuntimeError(staticText, common::cStaticText) {}
    KORVO_CLONEABLE(CContentException)
};

}  // namespace Varn
