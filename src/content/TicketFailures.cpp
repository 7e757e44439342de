/*
 * Gives each ticket failure a plain function that throws its exception.
 */
#include "content/TicketFailures.h"

#include "content/TicketExceptions.h"

namespace Varn {

void ThrowTicketExpired() { throw CTicketExpiredException(); }

void ThrowNotLoggedIn() { throw CNotLoggedInException(); }

}  // namespace Varn
