// The names the library reads from Korvo.cfg, and the search for names it
// does not read.
//
// The library reads root-namespace names only: those listed in
// ClientSettingNames.cpp, "KorvoRootPublicKey_<n>" (n from 2, the key's
// continuation lines), "SpecifiedContentServerIdForAppId<app id>", and every
// name of the built-in default text (DefaultConfigText), which a client may
// carry as it was shipped. Each library keeps its own constant for the names
// it reads (updater/CNetworkSession.h, session/CTicketCache.h, ...); a name
// added there belongs in the list too, as tests/unit/config checks.
//
// The library itself never reports an unknown name: games load it, and a
// client may carry names of a newer version. The korvo host warns about them.
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/CHierarchicalNamedArgs.h"

namespace common {

// Whether the library reads the name in the namespace ("" is the root). A
// leading "!" (the override marker) is not part of the name.
bool IsKnownClientSetting(const std::string& nameSpace, const std::string& name);

// A pair of a configuration that no reader knows.
struct CUnknownSetting {
    uint32_t uLine = 0;         // where it was defined (CHierarchicalNamedArgs::LineOf), 0 unknown
    std::string nameSpace;      // "" for the root
    std::string name;           // as stored, "!" included
    std::string suggestion;     // a known name near it (SettingNameSuggestion.h), or empty
};

// Every pair of config the library does not read, by line. A name of
// another namespace is suggested the root name the library reads, when near.
std::vector<CUnknownSetting> FindUnknownClientSettings(const CHierarchicalNamedArgs& config);

}  // namespace common
