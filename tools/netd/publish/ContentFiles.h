// The files the public content servers serve: ROOT/content/<name>, each with
// its companion ROOT/content/<name>_rsa_signature (signed with the instance
// private key by `korvo-netd pkg publish`). Only plain names are served, and
// only such names are published. Thread-safe.
#pragma once

#include <string>

namespace netd {

inline constexpr const char* cszContentDirectory = "content";
inline constexpr const char* cszSignatureSuffix = "_rsa_signature";

// True for a name a public content server serves: not empty, no separator,
// not "." or "..", printable ASCII only.
bool IsServableFileName(const std::string& name);
// True for "<something>_rsa_signature".
bool IsSignatureName(const std::string& name);

}  // namespace netd
