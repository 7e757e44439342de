// Purge lists of a depot and the stored manifests they are made from.
//
// purge/<other>.bin in a version's folder lists the ids of the other
// version's files that this version does not have under the same id (its
// changed and removed files), u32 little-endian, ascending: a client on the
// other version removes them before it installs this one. Directories are
// never listed, since an installer deletes a purged path with everything
// below it. depot publish writes the lists of a new version against every
// older one; depot set-current adds those a version lacks against newer
// ones, so that a client going back removes what the newer version added.
//
// Pure functions but for ReadStoredManifest, which reads a file and throws
// common::CRuntimeError naming it when it is not a manifest a client accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "formats/CManifestBin.h"

namespace netd {

std::unique_ptr<Varn::CManifestBin> ReadStoredManifest(const std::string& path);

// The ids of the manifest's files (directories left out).
std::set<uint32_t> FileIdsOf(const Varn::CManifestBin& manifest);

// The purge list against the other version: the ids of otherFiles that
// versionFiles lacks.
std::vector<uint8_t> PurgeListBytes(const std::set<uint32_t>& otherFiles, const std::set<uint32_t>& versionFiles);

}  // namespace netd
