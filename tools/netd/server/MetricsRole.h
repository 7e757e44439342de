// The metrics role of korvo-netd: a small HTTP/1.x server for Prometheus
// and `korvo-netd status`, one request per connection.
//
//   GET /metrics   200, the process's metrics (CNetdMetrics), text/plain;
//                  version=0.0.4
//   HEAD /metrics  the same headers without the body
//   other paths    404; other methods 405; a request line that is not
//                  "METHOD TARGET HTTP/1.x", or a head above 8 KiB, 400
//
// Every answer ends with "Connection: close" and the connection is closed.
// It listens at MetricsAddress (netd.cfg: IP[:PORT], default 127.0.0.1 with a
// port the system chooses, shown as "metrics PORT" in the ports file;
// "none" turns it off), is part of no network description and is served by
// every korvo-netd process.
#pragma once

#include <memory>
#include <string>

#include "server/CNetdMetrics.h"
#include "server/IRole.h"

namespace netd {

std::unique_ptr<IRole> MakeMetricsRole(const CNetdMetrics& metrics, CRoleAddress address);

}  // namespace netd
