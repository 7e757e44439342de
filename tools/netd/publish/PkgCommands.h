// The `pkg` subcommands of korvo-netd: build package archives, and publish
// a custom package into a network root so that its public content servers
// serve it and its config server announces it.
//
//   korvo-netd pkg create OUT.pkg INPUT...
//   korvo-netd pkg publish ROOT NAME VERSION INPUT...     (or --from-pkg FILE)
//
// publish writes ROOT/content/<NAME>_<VERSION>.pkg, signs it with the
// network's instance private key (RSASSA-PKCS1-v1_5, SHA-1) into the
// companion <NAME>_<VERSION>.pkg_rsa_signature, and sets <NAME>=<VERSION> on
// the "CustomPackageVersions" line of ROOT/netd.cfg. A running server's
// config role sees the changed netd.cfg at its next connection and announces
// the new version.
#pragma once

#include <CLI/CLI.hpp>

namespace netd {

// Adds "pkg" and its subcommands to the application; returns "pkg".
CLI::App* AddPkgCommands(CLI::App& app);
// Runs the chosen pkg subcommand (after parsing); returns the exit status.
int RunPkgCommand();

// The steps of publish, for tests and tools.
// Signs the file's bytes with ROOT's instance private key into
// <file>_rsa_signature.
void SignFileWithInstanceKey(const std::string& root, const std::string& file);
// Sets NAME=VERSION on the "CustomPackageVersions" line of ROOT/netd.cfg
// (adding the line when there is none) and drops any root-level NAME= line,
// which would override it.
void AnnounceCustomPackageVersion(const std::string& root, const std::string& name, uint32_t uVersion);

}  // namespace netd
