// The two ticket failures whose texts come from the host's string table:
// the authentication ticket has expired, and no user is logged in for a
// ticket. Thrown through these functions so that the session and the ticket
// cache do not depend on where the exception classes are defined.
#pragma once

#include <string>

namespace Varn {

// Throws the ticket-expired exception.
[[noreturn]] void ThrowTicketExpired();
// Throws the not-logged-in exception.
[[noreturn]] void ThrowNotLoggedIn();

}  // namespace Varn
