// The outputs of korvo-netd app list and depot list: text for people and
// scripts, and JSON. Both forms are stable; README.md documents them.
//
// Text: a header line, then one line per entry, columns separated by one tab
// (names and mounts with every byte outside printable ASCII as \xNN, so a
// tab or line feed in a name cannot split a column or a line).
//   app list:   APP NAME INSTALL_DIR DEPOTS CURRENT BETA
//               DEPOTS the application's depots as netd.cfg writes them
//               ("301,302:data/maps"), CURRENT and BETA the version of each
//               depot in the same order, comma-separated ("-": no beta, or
//               netd.cfg does not describe the depot).
//   depot list: VERSION STATE FILES BYTES PUBLISHED
//               STATE current, beta, current,beta or -; FILES and BYTES "-"
//               when the manifest cannot be read, PUBLISHED "-" when its
//               time cannot.
// JSON: one array, an object per line.
//   app list:   {"id","name","install_dir","depots":[{"id","mount","current","beta"}]}
//               (current and beta null where the text shows "-")
//   depot list: {"version","current","beta","files","bytes","published"}
//               (current and beta true or false; files, bytes and published
//               null where the text shows "-")
// Pure functions.
#pragma once

#include <string>

#include "publish/CDepotManager.h"
#include "publish/CNetdApplications.h"

namespace netd {

std::string AppListText(const CNetdApplications& applications);
std::string AppListJson(const CNetdApplications& applications);
std::string DepotListText(const TDepotListing& listing);
std::string DepotListJson(const TDepotListing& listing);

}  // namespace netd
