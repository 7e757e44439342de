// Reading the values of a network root's netd.cfg (the syntax of
// "Korvo.cfg"; CNetdContext holds the loaded file).
//
// Two number forms are read, each where it always has been:
// ParseConfigU32 takes decimal digits only (the servers of a role, their
// ports and cells, fault numbers, the publisher's files);
// ParseLenientConfigU32 also takes leading blanks and a "+" (root values
// such as ports and caps, and the App.<id> values of the config server).
// Both throw common::CRuntimeError "netd.cfg: <what> is not an unsigned
// number: <text>" for anything else, an empty text or a value above 32 bits.
// The Read forms answer nullopt instead, and the texts of these failures
// come from the functions below, so that the check of netd.cfg at start
// (NetdConfigKeys.h) words them as the readers do. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/CHierarchicalNamedArgs.h"

namespace netd {

inline constexpr const char* cszNetdConfigFile = "netd.cfg";

class CNetdContext;

uint32_t ParseConfigU32(const std::string& what, const std::string& text);
uint32_t ParseLenientConfigU32(const std::string& what, const std::string& text);
std::optional<uint32_t> ReadConfigU32(const std::string& text);
std::optional<uint32_t> ReadLenientConfigU32(const std::string& text);

// "<what> is not an unsigned number: <text>"
std::string NotANumberText(const std::string& what, const std::string& text);
// "<what> is not a port: <text>" (a number above 65535)
std::string NotAPortText(const std::string& what, const std::string& text);

// The namespaces "<prefix><decimal id>" of netd.cfg by id (the servers of a
// role, "PublicContentServer.2 ...").
std::map<uint32_t, const common::CNamedArgs*> NumberedNamespaces(const CNetdContext& context, const std::string& prefix);

// A value of a namespace; empty when absent.
std::string NamespaceValue(const common::CNamedArgs& args, const char* pszName);

}  // namespace netd
