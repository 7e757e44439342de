// The client's content description record kept up to date from config
// servers: the content description manager wired to command 9, the client
// registry and the offline state.
#pragma once

#include "records/CContentDescriptionManager.h"
#include "net/CIPAddrPort.h"

namespace common {
class CCommandStatusControl;
}

namespace Varn {

// A fetch for CContentDescriptionManager that sends command 9 to the given
// config server, or to one chosen through the config-server cache when the
// endpoint is the empty marker. pStatusControl (may be null) must outlive
// the function.
CContentDescriptionManager::FetchFunction MakeConfigServerContentDescriptionFetch(
    common::CIPAddrPort endpoint = common::CIPAddrPort(), common::CCommandStatusControl* pStatusControl = nullptr);

// The process-wide manager (created on first use): fetches through the
// config-server cache, keeps the record in the client registry and sets the
// offline state from the server's flags.
CContentDescriptionManager& GetClientContentDescriptionManager();

}  // namespace Varn
