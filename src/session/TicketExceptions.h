// Failures of content tickets and of the user's login, with messages from
// the string table. Each is a CErrorCodeException with error kind none and a
// fixed spare value.
#pragma once

#include "core/CRuntimeError.h"
#include "core/CStringTable.h"

namespace Varn {

namespace detail {
inline std::string TicketText(uint32_t uId) { return common::CStringTable::GetInstance().GetString(uId); }
}  // namespace detail

// The content ticket (or the login behind it) is no longer valid. Spare 41.
class CTicketExpiredException : public common::CErrorCodeException {
public:
    CTicketExpiredException()
        : CErrorCodeException(detail::TicketText(common::CStringTable::cuTicketExpired), common::eErrorKindNone, 0, 41) {}
    KORVO_CLONEABLE(CTicketExpiredException)
};

// No ticket cache is registered for the user. Spare 101.
class CNotLoggedInException : public common::CErrorCodeException {
public:
    CNotLoggedInException()
        : CErrorCodeException(detail::TicketText(common::CStringTable::cuNotLoggedIn), common::eErrorKindNone, 0, 101) {}
    KORVO_CLONEABLE(CNotLoggedInException)
};

// The authentication server refused the pre-authentication. Spare 110.
class CPreauthenticationFailedException : public common::CErrorCodeException {
public:
    CPreauthenticationFailedException()
        : CErrorCodeException(detail::TicketText(common::CStringTable::cuPreauthenticationFailed),
                              common::eErrorKindNone, 0, 110) {}
    KORVO_CLONEABLE(CPreauthenticationFailedException)
};

}  // namespace Varn
