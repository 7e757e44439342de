// korvo-netd status ROOT [--run-dir DIR] [--metrics IP:PORT]: what a running
// korvo-netd serves, read from its metrics endpoint (by default the
// "metrics PORT" line of DIR/ports on 127.0.0.1; DIR defaults to ROOT/run).
//
// Prints the process's age, connections open, a table of the roles
// (accepted, answered, rejected, closed by the server, bytes sent), the file
// blocks sent by source, the servers its directories check and the depots
// stored. Exit status 0 when it answered; 1 with one line saying why when
// no korvo-netd serves there (no ports file, no metrics port, refused,
// timed out, not an answer).
#pragma once

#include <string>

namespace netd {

int RunStatus(const std::string& root, std::string runDirectory, const std::string& metricsAddress);

}  // namespace netd
