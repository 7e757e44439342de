// Whole small files of a network root and its run directory (keys, netd.cfg,
// packages, the ports file and the client Korvo.cfg): read in one go, and
// written so that a reader never sees half a file.
//
// Both throw common::CRuntimeError naming the file on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netd {

std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Writes through the temporary file "<path>.tmp" renamed over the target.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace netd
