#include "content/TicketFailures.h"

#include "core/CRuntimeError.h"

namespace Varn {

// Stand-ins until the string-table exceptions are available to this library:
// the same base (CErrorCodeException without error kind) and spare values
// (41 expired, 101 not logged in) as the string-table classes.
namespace {

class CTicketExpiredStandIn : public common::CErrorCodeException {
public:
    CTicketExpiredStandIn() : CErrorCodeException("Your login ticket has expired", 0, 0, 41) {}
    KORVO_CLONEABLE(CTicketExpiredStandIn)
};

class CNotLoggedInStandIn : public common::CErrorCodeException {
public:
    CNotLoggedInStandIn() : CErrorCodeException("You are not logged in", 0, 0, 101) {}
    KORVO_CLONEABLE(CNotLoggedInStandIn)
};

}  // namespace

void ThrowTicketExpired() { throw CTicketExpiredStandIn(); }

void ThrowNotLoggedIn() { throw CNotLoggedInStandIn(); }

}  // namespace Varn
