/*
 * Raises the ticket-expired and not-logged-in exceptions, each built with its string-table text.
 */
#include "session/TicketFailures.h"

#include "session/TicketExceptions.h"

namespace Varn {

void ThrowTicketExpired() { throw CTicketExpiredException(); }

void ThrowNotLoggedIn() { throw CNotLoggedInException(); }

}  // namespace Varn
