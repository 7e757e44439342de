// The keys of netd.cfg: every name a role or command reads, by namespace
// kind, with the form of its value; and the check of a whole netd.cfg
// against them, so that a mistyped or misplaced key stops korvo-netd instead
// of being ignored.
//
// Namespace kinds (the table in NetdConfigKeys.cpp):
//   root                     ports, addresses and caps of the servers, CellId, ...
//   App.<id>                 one application (id a number)
//   ContentServer.<id>       one content server (id a number)
//   PublicContentServer.<id> one public content server (id a number)
//   Host.<name>              one machine of the network
//   CustomPackageVersions    any package name, each a version number
// A key may carry the override marker "!"; it is not part of the name. An
// empty value counts as absent, as every reader takes it.
//
// Every failure is a common::CRuntimeError whose message starts with the
// file and the line: "<path> line <n>: <what>", where <what> is
//   the reader's own text of a malformed line (see CNamedArgs);
//   "unknown key <name> (did you mean <known>?)" at the root;
//   "unknown key <name> in <namespace> (did you mean <known>?)", or with
//     "(known: <names>)" when no known key is near;
//   "unknown namespace <namespace> (did you mean <namespace>?)", or with
//     "(known: App.<id>, ...)";
//   "<setting> is not an unsigned number: <text>", "<setting> is not a port:
//     <text>", "<setting> is not an IPv4 address[:port]: <text>", the words
//     of NetdConfigValues.h and RoleAddress.h (<setting> "Name" at the root,
//     "<namespace> Name" in one; for a namespace id, the namespace).
// Of several faults the one of the first line is reported. Thread-safe.
#pragma once

#include <string>

#include "config/CHierarchicalNamedArgs.h"

namespace netd {

// Reads <root>/netd.cfg and checks it (CheckNetdConfig); messages name it
// "<root>/netd.cfg". Throws common::CRuntimeError "Cannot read
// <root>/netd.cfg (is <root> a network root?)" when it cannot be read.
common::CHierarchicalNamedArgs LoadNetdConfigFile(const std::string& rootDirectory);

// Checks every key and value of a netd.cfg read by
// CHierarchicalNamedArgs::LoadText or LoadStream (whose line numbers the
// messages give).
void CheckNetdConfig(const common::CHierarchicalNamedArgs& config, const std::string& path);

// Reads text as netd.cfg and checks it, path naming it in every message.
common::CHierarchicalNamedArgs LoadNetdConfigText(const std::string& text, const std::string& path);

}  // namespace netd
