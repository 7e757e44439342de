// The `app` and `depot` subcommands of korvo-netd: describe applications in
// a network root, publish depot versions and look after them, so that an
// operator never writes a record or signs anything by hand.
//
//   korvo-netd app create ROOT APPID NAME [--install-dir NAME] [--depot DEPOTID[:MOUNT]]...
//   korvo-netd app list ROOT [--json]
//   korvo-netd depot publish ROOT DEPOTID DIR [--version N] [--beta PASSWORD] [--flags PATTERN=BITS]...
//   korvo-netd depot list ROOT DEPOTID [--json]
//   korvo-netd depot set-current ROOT DEPOTID VERSION [--beta PASSWORD]
//   korvo-netd depot prune ROOT DEPOTID --keep N [--dry-run]
//
// create adds App.<APPID> to ROOT/netd.cfg with CurrentVersion=0 (nothing
// published yet) and Depots=<the depots>; without --depot the application
// is its own single depot. Each depot is an application of its own in the
// content description record (App.<DEPOTID>, with its own versions) unless
// netd.cfg describes it already (a depot shared between applications). Every
// depot it creates gets a 1024-bit RSA key pair in
// ROOT/keys/app_<id>_private.der (mode 0600) and _public.der, whose public
// half goes into PublicKey=HEX. publish: see CDepotPublisher.h; list,
// set-current and prune: CDepotManager.h, and Listings.h for the list
// outputs. A running serve announces every change of netd.cfg to its next
// client (it re-reads the file).
#pragma once

#include <CLI/CLI.hpp>

namespace netd {

// Adds "app" and "depot" with their subcommands; returns both.
std::pair<CLI::App*, CLI::App*> AddAppCommands(CLI::App& app);
// Runs the chosen subcommand (after parsing); returns the exit status.
int RunAppCommand();

}  // namespace netd
