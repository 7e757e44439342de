// Download of the self-update package from the public content servers.
#pragma once

#include <cstdint>
#include <string>

namespace updater {

// Progress of the download: the file's size and the bytes still to come
// (64 bits wide, so that sizes from any source fit the printer's arithmetic).
using PackageProgressCallback = void (*)(uint64_t totalBytes, uint64_t bytesRemaining);

// Fetches the named package file and its RSA signature from the public
// content servers of the client's cell, verifies it with the network's
// instance key and writes it into the current directory. Throws
// CKorvoUnavailableException "Unable to download package file" when no server
// delivers a verified file.
void DownloadPackageFile(const std::string& packageFileName, PackageProgressCallback progress);

}  // namespace updater
