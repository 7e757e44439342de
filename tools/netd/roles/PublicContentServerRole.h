// Content roles of korvo-netd: the content-server directory server (CSDS)
// and the public content servers, and where their files live. The CSDS
// answers query 0 form B with the content servers (ContentServerRole.cpp)
// that hold the depot version, from CContentServerList.
//
// netd.cfg:
//   ContentServerDirectoryPort=27032      CSDS port (0: a free one)
//   PublicContentServer.<id> Port=0 CellId=1 AcceptDelayMs=0 Fault=<name>
//       (at least one pair per line: a namespace without pairs is not kept)
//       one public content server per namespace, <id> a decimal number (the
//       content-server id in CSDS replies). Without any such namespace one
//       server is started in the root value "CellId" (default 1).
//       AcceptDelayMs > 0 makes the server slow to reach: it listens with a
//       backlog of one, fills that backlog itself at start and accepts only
//       once per AcceptDelayMs, so during the first AcceptDelayMs a new
//       connect stays pending (its SYNs are dropped).
//       Fault names one misbehaviour of that server only (the --fault names
//       without the "pcs-" prefix).
//
// Files served by the public content servers: ROOT/content/<name>, each with
// its companion ROOT/content/<name>_rsa_signature (signed with the instance
// private key by `korvo-netd pkg publish`). Only plain names are served.
#pragma once

#include <cstdint>
#include <string>

namespace netd {

inline constexpr const char* cszContentDirectory = "content";

// True for a name a public content server serves: not empty, no separator,
// not "." or "..", printable ASCII only.
bool IsServableFileName(const std::string& name);

}  // namespace netd
