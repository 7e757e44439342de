// Whole small files of a network root and its run directory (keys, netd.cfg,
// packages, the ports file and the client Korvo.cfg): read in one go, and
// written so that a reader never sees half a file.
//
// Both throw common::CRuntimeError naming the file on failure. Thread-safe:
// two writers of one target each write a temporary file of their own (the
// last rename wins), and what sits at any fixed name beside the target is
// never written through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netd {

std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Writes through a new temporary file beside the target
// (platform::CReplaceFile), flushed to the device and renamed over the
// target; an existing target's permission bits are kept.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace netd
